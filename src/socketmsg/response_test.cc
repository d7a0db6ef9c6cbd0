/*
 * Checks response encoding against hand-written hex in both directions, as well as `Size`,
 * `AnnouncedResponseSize` and `GenChecksum`. It checks that decoding from an owned buffer gives
 * the same values as from a borrowed one, and that the CRC covers exactly the body section. It
 * also covers how decoding fails on cut or hostile input and what state that leaves behind, the
 * partial results of `recToFVPs`, `RespStat` and `UnpackInt`.
 */
#include "socketmsg/response.h"

#include <gtest/gtest.h>

#include "errs/errs.h"
#include "socketmsg/hex_for_test.h"

namespace varnhold::socketmsg {
namespace {

using testing::Hex;
using testing::ToHex;

Response OneRecord(std::uint8_t status, std::vector<ResponseFieldValuePair> pairs) {
  Response resp;
  resp.Status = status;
  ResponseRecord rec;
  rec.Pairs = std::move(pairs);
  ResponseRecordGroup g;
  g.Records.push_back(std::move(rec));
  resp.RecordGroups.push_back(std::move(g));
  return resp;
}

// 15 header bytes, then the body: group R=1, S=0x1e=30, then record P=1, S=0x16=22. The single
// pair is 8+4+2+8=22 bytes with O=T=0. So M=0x26=38 and the message is 18+38=56 bytes.
const char kData[] =
    "06 1b 1e5f6aac 01 00000001 00000026 02 00000001 0000001e 00000001 00000016"
    " 00000004 00000002 64617461 7b7d 00000000 00000000 03 04";
const char kError[] =
    "15 1b 6df42caf 01 00000001 0000003a 02 00000001 00000032 00000001 0000002a"
    " 00000005 00000015 6572726f72 756e61626c6520746f2066696e64206d696e696f6e"
    " 00000000 00000000 03 04";
// With no groups the body section is just 02 03, and its CRC equals the one in the request test's
// empty message for that reason.
const char kEmpty[] = "06 1b eae621c7 01 00000000 00000000 02 03 04";

struct Example {
  const char* what;
  Response resp;
  std::string bytes;
  std::uint32_t checksum;
};

std::vector<Example> Examples() {
  std::vector<Example> out;
  out.push_back({"data", OneRecord(6, {{"data", "{}"}}), Hex(kData), 0x1e5f6aac});
  out.push_back(
      {"error", OneRecord(21, {{"error", "unable to find minion"}}), Hex(kError), 0x6df42caf});
  Response empty;
  empty.Status = 6;
  out.push_back({"no groups", std::move(empty), Hex(kEmpty), 0xeae621c7});
  return out;
}

TEST(Response, WorkedExamplesBothWays) {
  for (auto& ex : Examples()) {
    SCOPED_TRACE(ex.what);
    auto enc = ex.resp.MarshalBinary();
    ASSERT_FALSE(enc.error);
    EXPECT_EQ(ToHex(enc.bytes), ToHex(ex.bytes));
    EXPECT_EQ(enc.bytes.size(), ex.resp.Size());
    // The first 15 bytes announce the full length: for `kData`, 18+0x26 gives 56.
    EXPECT_EQ(AnnouncedResponseSize(std::string_view(ex.bytes).substr(0, kResponseHeadSize)),
              ex.bytes.size());
    // `MarshalBinary` writes the CRC into the bytes but does not store it in `Checksum`.
    EXPECT_EQ(ex.resp.Checksum, 0u) << "only GenChecksum stores the checksum";

    auto gen = ex.resp.GenChecksum();
    ASSERT_FALSE(gen.error);
    EXPECT_EQ(gen.checksum, ex.checksum);
    EXPECT_EQ(ex.resp.Checksum, ex.checksum);
    // The body section runs from offset 15 up to the last byte, leaving out only the final 0x04.
    EXPECT_EQ(gen.body, ex.bytes.substr(15, ex.bytes.size() - 16));

    Response back;
    ASSERT_TRUE(back.UnmarshalBinary(ex.bytes));
    EXPECT_EQ(back, ex.resp);
    EXPECT_EQ(back.common.size, ex.bytes.size());
    Response owned;
    ASSERT_TRUE(owned.UnmarshalOwnedBinary(std::string(ex.bytes)));
    EXPECT_EQ(owned, ex.resp);
  }
}

// Decoding from an owned buffer: the largest big value takes over the buffer, the others are
// copied; either way every value must come out exactly as from a borrowed input, zero-filled
// tails included.
TEST(Response, OwnedDecodeMatchesBorrowedDecode) {
  // Both sizes lie above the 64 KiB threshold at which a value may take over the owned buffer.
  // Original pairs are among the large values too.
  const std::string big(200 * 1024, 'b');
  const std::string bigger(300 * 1024, 'c');
  std::string zero_tail(100 * 1024, 'z');
  zero_tail.append(16, '\0');

  std::vector<Response> cases;
  cases.push_back(OneRecord(6, {{"data", big}}));
  cases.push_back(OneRecord(6, {{"a", big}, {"b", "small"}, {"c", bigger, {{"o", big}}}}));
  cases.push_back(OneRecord(6, {{"k", "v", {{"o1", bigger}, {"o2", big}}}}));
  cases.push_back(OneRecord(6, {{"data", zero_tail}}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::string msg = cases[i].MarshalBinary().bytes;
    // The 26 bytes removed are the 00 marker and the 0x04, the pair's zero O and T words, and the
    // value's 16 zero bytes. For `owned == cases[i]` to hold, the decoders must restore those
    // zeros.
    if (i == 3) {
      // Let the message end inside the value: the body end marker becomes 00 (markers are not
      // checked), the checksum covers the zero-filled body, and the zero run is cut off.
      const std::size_t body_end = msg.size() - 2;
      msg[body_end] = '\0';
      // The CRC is taken over `body_end + 1 - 15` bytes, the whole body section including the 00
      // that replaced 0x03.
      wire::PutU32At(msg, 2, wire::Crc32(0, msg.data() + 15, body_end + 1 - 15));
      msg.resize(msg.size() - 2 - 8 - 16);
    }
    Response borrowed;
    ASSERT_TRUE(borrowed.UnmarshalBinary(msg));
    Response owned;
    ASSERT_TRUE(owned.UnmarshalOwnedBinary(std::move(msg)));
    EXPECT_TRUE(owned == borrowed);
    // `MarshalBinary` never stored a checksum in the case, and `operator==` compares it, so the
    // decoded value is copied in first.
    cases[i].Checksum = borrowed.Checksum;
    EXPECT_TRUE(owned == cases[i]);
  }
}

TEST(Response, DecodeOfDataExampleFindsPair) {
  Response r;
  ASSERT_TRUE(r.UnmarshalBinary(Hex(kData)));
  ASSERT_NE(r.Find("data"), nullptr);
  EXPECT_EQ(r.Find("data")->value(), "{}");
  EXPECT_TRUE(r.Find("data")->OriginalFieldValues.empty());
  EXPECT_EQ(r.Find("error"), nullptr);
}

// Originals with empty names and values, a pair without an embedded pair, and empty groups and
// records must all size and round-trip. Status 21 survives encoding because only 6 is ever
// downgraded.
TEST(Response, OriginalPairsRoundTripAndSizeMatches) {
  std::vector<Response> cases;
  cases.push_back(OneRecord(6, {{"data", "x", {{"a", "1"}, {"", ""}, {"bb", "22"}}}, {"e", ""}}));
  cases.push_back(OneRecord(6, {ResponseFieldValuePair{}}));  // no embedded pair: encodes empty
  Response many;
  many.Status = 21;
  many.RecordGroups.resize(3);
  many.RecordGroups[1].Records.resize(2);
  many.RecordGroups[2].Records.push_back(
      OneRecord(0, {{"k", "v", {{"o", "p"}}}}).RecordGroups[0].Records[0]);
  cases.push_back(std::move(many));
  for (auto& resp : cases) {
    auto enc = resp.MarshalBinary();
    ASSERT_FALSE(enc.error);
    EXPECT_EQ(enc.bytes.size(), resp.Size());
    Response back;
    ASSERT_TRUE(back.UnmarshalBinary(enc.bytes));
    // An absent embedded pair comes back as an empty one.
    for (auto& g : resp.RecordGroups)
      for (auto& rec : g.Records)
        for (auto& p : rec.Pairs)
          if (!p.FieldValuePair) p.FieldValuePair.emplace();
    // The decoded response carries the CRC from the wire and `operator==` compares it, so the
    // expected value has to compute and store its own.
    resp.GenChecksum();
    EXPECT_EQ(back, resp) << ToHex(enc.bytes);
  }
}

// Every byte is flipped in turn. Offsets 15 through 16+0x26=54 form the body section, from 0x02
// through 0x03. Offsets outside it are only asserted for the unchecked markers.
TEST(Response, ChecksumCoversExactlyTheBodySection) {
  const std::string good = Hex(kData);
  const std::size_t m = 0x26;
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x5a);
    Response r;
    auto st = r.UnmarshalBinary(bad);
    if (i >= 15 && i <= 16 + m) {
      ASSERT_FALSE(st) << "offset " << i;
      EXPECT_EQ(st.error(), errs::ErrBadCksum) << "offset " << i;
    } else if (i == 6 || i == good.size() - 1) {
      // The start marker and the end marker are not checked.
      ASSERT_TRUE(st) << "offset " << i;
      Response want;
      ASSERT_TRUE(want.UnmarshalBinary(good));
      EXPECT_EQ(r, want) << "offset " << i;
    }
  }
}

// Each decode starts from Status 99 and seven groups, which shows what a failed decode overwrites.
// A group count that is rejected keeps the seven. A bad M keeps the status and the zero groups
// already assigned from G=0.
TEST(Response, DecodeEdgeCases) {
  struct Case {
    const char* what;
    std::string in;
    Error err;
    std::uint8_t status;
    std::size_t groups;
  };
  const Case cases[] = {
      {"empty input changes nothing", "", {}, 99, 7},
      {"one byte sets Status then EOF", Hex("06"), errs::ErrEOF, 6, 7},
      {"second byte not 0x1b", Hex("06 01") + Hex(kEmpty).substr(2), errs::ErrBadSocketHdr, 6, 7},
      {"trailing padding ignored", Hex(kData) + std::string(32, '\0'), {}, 6, 1},
      {"four billion groups", Hex("06 1b eae621c7 01 ffffffff 00000000 02 03 04"),
       errs::ErrMsgTooLarge, 6, 7},
      {"4 GiB body", Hex("06 1b eae621c7 01 00000000 ffffffff 02 03 04"), errs::ErrMsgTooLarge, 6,
       0},
      {"checksum field cut short", Hex("06 1b 1e5f"), errs::ErrEOF, 6, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response r;
    r.Status = 99;
    r.RecordGroups.resize(7);
    auto st = r.UnmarshalBinary(c.in);
    EXPECT_EQ(st ? Error() : st.error(), c.err) << (st ? "" : st.error().Text());
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.RecordGroups.size(), c.groups);
  }
}

// Builds a response around a hand-made body (without its markers), with a correct checksum, so
// that the inner decoders are reached.
std::string WithBody(std::uint32_t groups, const std::string& body) {
  // The checksum is taken over 02, the body and 03, and M is the body's length without the
  // markers.
  std::string section = Hex("02") + body + Hex("03");
  std::string out = Hex("06 1b");
  wire::PutU32(out, wire::Crc32(0, section.data(), section.size()));
  out += Hex("01");
  wire::PutU32(out, groups);
  wire::PutU32(out, static_cast<std::uint32_t>(body.size()));
  return out + section + Hex("04");
}

// Each announced count or length exceeds what the input holds and is rejected with ErrMsgTooLarge.
// N=0xffffffff with V=1 wraps to 0 in 32 bits and must still fail. A group with only its count
// word ends with ErrEOF.
TEST(Response, HostileInnerAnnouncementsFailFast) {
  struct Case {
    const char* what;
    std::string body;
    Error err;
  };
  const Case cases[] = {
      {"group announces 4 billion records", Hex("ffffffff 00000000"), errs::ErrMsgTooLarge},
      {"group content of 4 GiB", Hex("00000001 fffffff0 00"), errs::ErrMsgTooLarge},
      {"record announces 4 billion pairs", Hex("00000001 00000008 ffffffff 00000000"),
       errs::ErrMsgTooLarge},
      {"pair name of 4 GiB", Hex("00000001 00000011 00000001 00000009 ffffffff 00000002 78"),
       errs::ErrMsgTooLarge},
      {"N + V wrapping 32 bits", Hex("00000001 00000011 00000001 00000009 ffffffff 00000001 78"),
       errs::ErrMsgTooLarge},
      {"4 billion original pairs",
       Hex("00000001 00000018 00000001 00000010 00000000 00000000 ffffffff 00000000"),
       errs::ErrMsgTooLarge},
      {"group cut short inside the body", Hex("00000001"), errs::ErrEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response r;
    auto st = r.UnmarshalBinary(WithBody(1, c.body));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.err) << st.error().Text();
  }
}

// O=2 and T=9 hold one pair: N=1, V=0, "a". The second entry finds no bytes, yields ErrEOF and
// stays default.
TEST(Response, OriginalsDecodeAndFailureKeepsListLength) {
  // Two originals announced, one present: the list keeps both entries, the second stays empty.
  auto res = ResponseRecord::recToFVPs(Hex("00000002 00000009 00000001 00000000 61"));
  EXPECT_EQ(res.error, errs::ErrEOF);
  ASSERT_EQ(res.pairs.size(), 2u);
  EXPECT_EQ(res.pairs[0].Name.String(), "a");
  EXPECT_EQ(res.pairs[1], FieldValuePair{});

  auto ok = ResponseRecord::recToFVPs(Hex("00000001 0000000a 00000001 00000001 61 62"));
  EXPECT_FALSE(ok.error);
  ASSERT_EQ(ok.pairs.size(), 1u);
  EXPECT_EQ(ok.pairs[0], FieldValuePair("a", "b"));
}

// In "similar names only" the status starts at 21 and ends at 6, so a value of "error" and
// near-miss names do not count.
TEST(Response, RespStat) {
  struct Case {
    const char* what;
    Response resp;
    std::uint8_t want;
  };
  Response late = OneRecord(0, {{"data", "{}"}});
  late.RecordGroups.push_back(OneRecord(0, {{"x", ""}, {"eRRor", "boom"}}).RecordGroups[0]);
  Case cases[] = {
      {"ERROR in capitals", OneRecord(6, {{"ERROR", "x"}}), 21},
      {"error in a later group", std::move(late), 21},
      {"no pairs at all", Response{}, 6},
      {"similar names only", OneRecord(21, {{"errors", ""}, {"rror", ""}, {"data", "error"}}), 6},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.resp.RespStat();
    EXPECT_EQ(c.resp.Status, c.want);
  }
}

// `UnpackInt` reads big-endian and returns 0 for any length other than four bytes.
TEST(UnpackInt, OnlyExactlyFourBytes) {
  struct Case {
    std::string in;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"", 0},
      {Hex("010203"), 0},
      {Hex("0102030405"), 0},
      {Hex("01020304"), 0x01020304},
      {Hex("ffffffff"), 0xffffffff},
  };
  for (const auto& c : cases) EXPECT_EQ(UnpackInt(c.in), c.want) << ToHex(c.in);
}

}  // namespace
}  // namespace varnhold::socketmsg
