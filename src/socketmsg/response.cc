/*
 * Binary encoders and decoders for the response and its nested elements: pairs with originals,
 * records, groups and the message. Each `Size` sums its children and stores the result in
 * `common`, and `AppendTo` relies on those stored sizes to write the length words, so sizing
 * always runs before appending. Decoding goes the other way: `decode` reads the fixed header and
 * checks the CRC over the body section before any group is decoded. Each group then decodes its
 * records, and each record decodes its pairs and attaches their originals. `MarshalBinary` writes
 * placeholder header fields and patches status, CRC, G and M once the body exists.
 */
#include "socketmsg/response.h"

#include "errs/errs.h"
#include "platform/error_aggregate.h"
#include "socketmsg/elements.h"

namespace varnhold::socketmsg {
using detail::AppendList;
using detail::DecodeList;
using detail::kMaxLen;
using detail::Marshal;
using detail::SumSizes;

// 16 covers the N, V, O and T words. The embedded pair's `Size` already counts its own N and V
// words, so 8 is taken off. For "data"/"{}" with no originals this gives 16+4+2=22, the 0x16
// record length in response_test.cc.
std::uint64_t ResponseFieldValuePair::Size() {
  std::uint64_t n = 16 + SumSizes(OriginalFieldValues);
  if (FieldValuePair) n += FieldValuePair->Size() - 8;
  common.Store(n);
  return n;
}

// An absent embedded pair is written as two zero words, N=0 and V=0, so its main part is 8 bytes.
// What is left of `size` after the main part and the O and T words is the T announced for the
// originals. For "data"/"{}", 22-14-8 gives T=0.
void ResponseFieldValuePair::AppendTo(std::string& out) {
  const std::uint64_t size = Size();
  std::uint64_t main = 8;
  if (FieldValuePair) {
    main = FieldValuePair->Size();
    FieldValuePair->AppendTo(out);
  } else {
    wire::PutU32(out, 0);
    wire::PutU32(out, 0);
  }
  AppendList(out, OriginalFieldValues, size - main - 8);
}

Result<std::string> ResponseFieldValuePair::MarshalBinary() { return Marshal(*this); }
Status ResponseFieldValuePair::UnmarshalBinary(std::string_view in) {
  return Decode(wire::View::Of(in));
}

// Only N, V, name and value are read here. `ResponseRecord::Decode` reads the originals after this
// and re-sizes the pair.
Status ResponseFieldValuePair::Decode(const wire::View& in) {
  if (in.empty()) return {};
  common.size = 0;
  if (!FieldValuePair) FieldValuePair.emplace();
  if (auto ok = FieldValuePair->Decode(in); !ok) return ok;
  Size();
  return {};
}

// The view points into the embedded pair's storage and stays valid only while that pair is
// unchanged.
std::string_view ResponseFieldValuePair::name() const {
  return FieldValuePair ? std::string_view(FieldValuePair->Name.bytes()) : std::string_view();
}

std::string_view ResponseFieldValuePair::value() const {
  return FieldValuePair ? std::string_view(FieldValuePair->Value.bytes()) : std::string_view();
}

std::uint64_t ResponseRecord::Size() {
  const std::uint64_t n = 8 + SumSizes(Pairs);
  common.Store(n);
  return n;
}

void ResponseRecord::AppendTo(std::string& out) { AppendList(out, Pairs, Size() - 8); }
Result<std::string> ResponseRecord::MarshalBinary() { return Marshal(*this); }
Status ResponseRecord::UnmarshalBinary(std::string_view in) { return Decode(wire::View::Of(in)); }

// Pairs use `kSum` because a pair's content length is N+V, while the originals behind each pair
// use `kSecond` because their T word is the length. The callback runs on each pair after its main
// part has been decoded.
Status ResponseRecord::Decode(const wire::View& in) {
  if (in.empty()) return {};
  common.size = 0;
  // Each pair's main part is followed in the content by its original pairs.
  auto originals = [](ResponseFieldValuePair& pair, wire::Reader& content) -> Status {
    auto elem = wire::TakeElement(content, wire::ContentLen::kSecond);
    if (!elem) return Fail(elem.error());
    // The originals are kept even when decoding them failed part-way, so entries decoded before
    // the failure stay filled.
    auto res = recToFVPs(*elem);
    pair.OriginalFieldValues = std::move(res.pairs);
    if (res.error) return Fail(res.error);
    pair.common.size = 0;
    // The pair's `Decode` sized the main part alone; with the originals attached, its stored size
    // has to be computed again.
    pair.Size();
    return {};
  };
  if (auto ok = DecodeList(in, Pairs, wire::ContentLen::kSum, originals); !ok) return ok;
  Size();
  return {};
}

FVPsResult ResponseRecord::recToFVPs(std::string_view in) { return recToFVPs(wire::View::Of(in)); }

// The list is resized to O before anything is decoded, so it always has O entries. Decoding is
// confined to the T bytes taken as content. A failure stops the loop, and the remaining entries
// stay default-constructed.
FVPsResult ResponseRecord::recToFVPs(const wire::View& in) {
  FVPsResult res;
  wire::Reader r(in);
  auto count = wire::TakeCount(r);
  if (!count) return {{}, count.error()};
  // `TakeCount` has already rejected counts too large for the input (ErrMsgTooLarge), so this
  // resize cannot be driven to billions of entries.
  res.pairs.resize(*count);
  auto len = r.U32();
  if (!len) return {std::move(res.pairs), len.error()};
  auto content = r.Take(*len);
  if (!content) return {std::move(res.pairs), content.error()};
  wire::Reader cr(*content);
  for (auto& p : res.pairs) {
    auto elem = wire::TakeElement(cr, wire::ContentLen::kSum);
    if (!elem) {
      res.error = elem.error();
      break;
    }
    if (auto ok = p.Decode(*elem); !ok) {
      res.error = ok.error();
      break;
    }
  }
  return res;
}

std::uint64_t ResponseRecordGroup::Size() {
  const std::uint64_t n = 8 + SumSizes(Records);
  common.Store(n);
  return n;
}

void ResponseRecordGroup::AppendTo(std::string& out) { AppendList(out, Records, Size() - 8); }
Result<std::string> ResponseRecordGroup::MarshalBinary() { return Marshal(*this); }
Status ResponseRecordGroup::UnmarshalBinary(std::string_view in) {
  return Decode(wire::View::Of(in));
}

Status ResponseRecordGroup::Decode(const wire::View& in) {
  if (in.empty()) return {};
  common.size = 0;
  if (auto ok = DecodeList(in, Records, wire::ContentLen::kSecond); !ok) return ok;
  Size();
  return {};
}

// 18 counts status, 0x1b, the CRC, 0x01, G, M, 0x02, 0x03 and 0x04: 1+1+4+1+4+4+1+1+1.
std::uint64_t Response::Size() {
  const std::uint64_t n = 18 + SumSizes(RecordGroups);
  common.Store(n);
  return n;
}

namespace {

// Appends 0x02, every group that fits the 32-bit length fields, 0x03. A group that does not fit
// is reported through `err` and left out; with `stop_at_error` the body ends there, unclosed.
// Returns the number of groups written.
std::uint32_t AppendBody(std::string& out, std::vector<ResponseRecordGroup>& groups,
                         platform::ErrorAggregate& err, bool stop_at_error) {
  const std::size_t start = out.size();
  std::uint32_t written = 0;
  out.push_back(static_cast<char>(HdrBODYSTART));
  for (auto& g : groups) {
    const std::uint64_t gs = g.Size();
    // `out.size() - start - 1` counts the group bytes already written after the 0x02 marker. A
    // group is written only if adding it keeps M within `kMaxLen`.
    if (out.size() - start - 1 + gs > kMaxLen) {
      err.Add(errs::ErrMsgTooLarge);
      // With `stop_at_error` the body stays without its 0x03, as documented above; GenChecksum
      // then returns it unfinished.
      if (stop_at_error) return written;
      continue;
    }
    g.AppendTo(out);
    ++written;
  }
  out.push_back(static_cast<char>(HdrBODYEND));
  return written;
}

}  // namespace

EncodedResponse Response::MarshalBinary() {
  auto agg = platform::NewErrorAggregate("\n");
  EncodedResponse res;
  std::string& out = res.bytes;
  // `Size` counts every group, including ones that may be left out below, so the reservation may
  // be larger than the result.
  out.reserve(static_cast<std::size_t>(Size()));
  // Status, checksum, G and M are patched in once the body is written.
  out.append(2, '\0');
  out[1] = static_cast<char>(HdrCKSUM);
  wire::PutU32(out, 0);
  out.push_back(static_cast<char>(HdrMSGSTART));
  wire::PutU32(out, 0);
  wire::PutU32(out, 0);
  // Offsets: 0 status, 1 0x1b, 2–5 CRC, 6 0x01, 7–10 G, 11–14 M, and the body from 15.
  constexpr std::size_t kBody = 15;
  const std::uint32_t groups = AppendBody(out, RecordGroups, *agg.agg, false);
  // `body_len` includes both the 0x02 and the 0x03 markers, which is why M is `body_len - 2`.
  const std::size_t body_len = out.size() - kBody;
  out.push_back(static_cast<char>(HdrMSGEND));

  // Only an OK status is downgraded; any other status value is written as it is.
  if (Status == kStatusOK && !agg.agg->Empty()) Status = kStatusFail;
  out[0] = static_cast<char>(Status);
  wire::PutU32At(out, 2, wire::Crc32(0, out.data() + kBody, body_len));
  wire::PutU32At(out, 7, groups);
  wire::PutU32At(out, 11, static_cast<std::uint32_t>(body_len - 2));
  if (!agg.agg->Empty()) res.error = agg.err;
  return res;
}

// Stops at the first group that does not fit. The error returned is the first one, `checksum`
// stays 0, and `Checksum` is not touched. The reservation is `Size()` less 16, leaving the groups
// plus the two markers.
ChecksumResult Response::GenChecksum() {
  auto agg = platform::NewErrorAggregate("\n");
  ChecksumResult res;
  res.body.reserve(static_cast<std::size_t>(Size() - 16));
  AppendBody(res.body, RecordGroups, *agg.agg, true);
  if (!agg.agg->Empty()) {
    res.error = agg.agg->Errors().front();
    return res;
  }
  res.checksum = wire::Crc32(0, res.body.data(), res.body.size());
  Checksum = res.checksum;
  return res;
}

// `head` must hold at least 11 bytes, since `substr` throws when its position is past the end.
// With 11 to 14 bytes the slice is shorter than four, so `UnpackInt` returns 0 and the result is
// 18.
std::uint64_t AnnouncedResponseSize(std::string_view head) {
  // status, flag, checksum, marker, group count, then the groups' length
  return 18 + std::uint64_t{UnpackInt(head.substr(11, 4))};
}

varnhold::Status Response::UnmarshalOwnedBinary(std::string&& in) {
  wire::Adoption adopt;
  // The views `decode` creates point into `in`, so `Finish` may move `in` into the adopting value
  // only after decoding is complete.
  auto st = decode(wire::View::Of(in, &adopt));
  adopt.Finish(std::move(in));
  return st;
}

varnhold::Status Response::UnmarshalBinary(std::string_view in) {
  return decode(wire::View::Of(in));
}

varnhold::Status Response::decode(const wire::View& in) {
  if (in.empty()) return {};
  common.size = 0;
  wire::Reader r(in);
  auto status = r.Byte();
  if (!status) return Fail(status.error());
  // `Status` is stored before the header byte is checked, so a failed decode can leave a new
  // status behind.
  Status = *status;
  auto hdr = r.Byte();
  if (!hdr) return Fail(hdr.error());
  if (*hdr != HdrCKSUM) return Fail(errs::ErrBadSocketHdr);
  auto sum = r.U32();
  if (!sum) return Fail(sum.error());
  Checksum = *sum;
  // The 0x01 marker is read but its value is never compared.
  if (auto start = r.Byte(); !start) return Fail(start.error());
  auto groups = wire::TakeCount(r);
  if (!groups) return Fail(groups.error());
  // `TakeCount` has already rejected impossible counts. The old groups are replaced here, before
  // the body is validated, so a later failure leaves G empty groups behind.
  RecordGroups.assign(*groups, ResponseRecordGroup{});
  auto m = r.U32();
  if (!m) return Fail(m.error());
  // Widened to 64 bits so that M=0xffffffff plus 2 cannot wrap to 1. The section taken is 0x02
  // through 0x03, exactly what the CRC covers.
  auto body = r.Take(std::uint64_t{*m} + 2);
  if (!body) return Fail(body.error());
  // The CRC is verified before any group is decoded, so a corrupted body never reaches the inner
  // decoders.
  if (body->Crc32() != Checksum) return Fail(errs::ErrBadCksum);
  wire::Reader br(*body);
  if (auto start = br.Byte(); !start) return Fail(start.error());
  for (auto& g : RecordGroups) {
    auto elem = wire::TakeElement(br, wire::ContentLen::kSecond);
    if (!elem) return Fail(elem.error());
    if (auto ok = g.Decode(*elem); !ok) return ok;
  }
  Size();
  return {};
}

// Starts from OK, so an earlier Fail is cleared when no pair matches. Only names of exactly five
// bytes are compared, with ASCII capitals folded to lowercase, and the walk stops at the first
// match.
void Response::RespStat() {
  Status = kStatusOK;
  for (const auto& g : RecordGroups) {
    for (const auto& rec : g.Records) {
      for (const auto& p : rec.Pairs) {
        const std::string_view n = p.name();
        if (n.size() != 5) continue;
        bool match = true;
        for (std::size_t i = 0; i < 5 && match; ++i) {
          char c = n[i];
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          match = c == "error"[i];
        }
        if (match) {
          Status = kStatusFail;
          return;
        }
      }
    }
  }
}

// Returns a pointer into `RecordGroups`; it is invalidated when those vectors change.
const ResponseFieldValuePair* Response::Find(std::string_view name) const {
  for (const auto& g : RecordGroups) {
    for (const auto& rec : g.Records) {
      for (const auto& p : rec.Pairs) {
        if (p.name() == name) return &p;
      }
    }
  }
  return nullptr;
}

}  // namespace varnhold::socketmsg
