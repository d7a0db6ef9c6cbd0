/*
 * Sizes, encodes and decodes a request: groups of records of field-value pairs, each list laid out
 * as a count, a content length and its items. A Request wraps the groups in marker bytes and may
 * begin with a CRC-32 of its body, which decoding checks before decoding any group. Each decoder
 * zeroes `common` first and calls Size at the end so the decoded size is recorded.
 */
#include "socketmsg/request.h"

#include "errs/errs.h"
#include "socketmsg/elements.h"

namespace varnhold::socketmsg {
using detail::AppendList;
using detail::DecodeList;
using detail::kMaxLen;
using detail::Marshal;
using detail::SumSizes;

std::uint64_t RequestRecord::Size() {
  // Eight bytes for the count and the content length; a record holding one 20-byte pair gives 28.
  const std::uint64_t n = 8 + SumSizes(Pairs);
  common.Store(n);
  return n;
}

// The content length written is the items' total, Size less its own 8 header bytes.
void RequestRecord::AppendTo(std::string& out) { AppendList(out, Pairs, Size() - 8); }
Result<std::string> RequestRecord::MarshalBinary() { return Marshal(*this); }
Status RequestRecord::UnmarshalBinary(std::string_view in) { return Decode(wire::View::Of(in)); }

Status RequestRecord::Decode(const wire::View& in) {
  if (in.empty()) return {};
  common.size = 0;
  if (auto ok = DecodeList(in, Pairs, wire::ContentLen::kSum); !ok) return ok;
  Size();
  return {};
}

std::uint64_t RequestRecordGroup::Size() {
  const std::uint64_t n = 8 + SumSizes(Records);
  common.Store(n);
  return n;
}

void RequestRecordGroup::AppendTo(std::string& out) { AppendList(out, Records, Size() - 8); }
Result<std::string> RequestRecordGroup::MarshalBinary() { return Marshal(*this); }
Status RequestRecordGroup::UnmarshalBinary(std::string_view in) {
  return Decode(wire::View::Of(in));
}

Status RequestRecordGroup::Decode(const wire::View& in) {
  if (in.empty()) return {};
  common.size = 0;
  if (auto ok = DecodeList(in, Records, wire::ContentLen::kSecond); !ok) return ok;
  Size();
  return {};
}

std::uint64_t Request::Size() {
  // The 12 bytes are the start marker, group count, body length, and the body-start, body-end and
  // end markers (1 + 4 + 4 + 1 + 1 + 1). A checksum adds its marker and 4 bytes.
  const std::uint64_t n = 12 + (Checksum ? 5 : 0) + SumSizes(RecordGroups);
  common.Store(n);
  return n;
}

Result<std::string> Request::MarshalBinary() {
  const std::uint64_t size = Size();
  const std::uint64_t m = SumSizes(RecordGroups);
  if (m > kMaxLen) return Fail(errs::ErrMsgTooLarge);
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  if (Checksum) {
    out.push_back(static_cast<char>(HdrCKSUM));
    wire::PutU32(out, 0);  // patched once the body is written
  }
  out.push_back(static_cast<char>(HdrMSGSTART));
  wire::PutU32(out, static_cast<std::uint32_t>(RecordGroups.size()));
  wire::PutU32(out, static_cast<std::uint32_t>(m));
  // The checksum covers the span from the body-start marker through the body-end marker.
  const std::size_t body = out.size();
  out.push_back(static_cast<char>(HdrBODYSTART));
  for (auto& g : RecordGroups) g.AppendTo(out);
  out.push_back(static_cast<char>(HdrBODYEND));
  // Patches the zero placeholder at offset 1, just after the checksum marker, and leaves the sum
  // in Checksum for the caller.
  if (Checksum) {
    *Checksum = wire::Crc32(0, out.data() + body, out.size() - body);
    wire::PutU32At(out, 1, *Checksum);
  }
  out.push_back(static_cast<char>(HdrMSGEND));
  return out;
}

Status Request::UnmarshalBinary(std::string_view in) {
  if (in.empty()) return {};
  common.size = 0;
  wire::Reader r(wire::View::Of(in));
  auto first = r.Byte();
  if (!first) return Fail(first.error());
  if (*first == HdrCKSUM) {
    auto sum = r.U32();
    if (!sum) return Fail(sum.error());
    Checksum = *sum;
    if (auto start = r.Byte(); !start) return Fail(start.error());
  } else if (*first == HdrMSGSTART) {
    Checksum.reset();
  } else {
    return Fail(errs::ErrBadSocketHdr);
  }
  auto groups = wire::TakeCount(r);
  if (!groups) return Fail(groups.error());
  RecordGroups.assign(*groups, RequestRecordGroup{});
  auto m = r.U32();
  if (!m) return Fail(m.error());
  // The body is m bytes of groups plus the body-start and body-end markers, the same span the
  // encoder summed; the end marker is not read.
  auto body = r.Take(std::uint64_t{*m} + 2);
  if (!body) return Fail(body.error());
  // A wrong sum fails before any group is decoded, leaving RecordGroups as that many empty groups.
  if (Checksum && body->Crc32() != *Checksum) return Fail(errs::ErrBadCksum);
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

// Returns the first pair whose name matches exactly, searching groups, records and pairs in order,
// or nullptr when none does. The pointer points into RecordGroups.
const FieldValuePair* Request::Find(std::string_view name) const {
  for (const auto& g : RecordGroups) {
    for (const auto& rec : g.Records) {
      for (const auto& p : rec.Pairs) {
        if (p.Name.bytes() == name) return &p;
      }
    }
  }
  return nullptr;
}

}  // namespace varnhold::socketmsg
