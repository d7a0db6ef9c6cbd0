/*
 * Checks request encoding against hand-written hex and base64, and that `Size`, the stored size
 * and the stored checksum agree with the bytes. It also checks that decoding gives back an equal
 * request, that `Find` picks the first exact name, and which error each malformed input yields.
 * Every case builds its request through `OneRecord`, so the hex can be read as one group holding
 * one record.
 */
#include "socketmsg/request.h"

#include <gtest/gtest.h>

#include "errs/errs.h"
#include "platform/base64.h"
#include "socketmsg/hex_for_test.h"

namespace varnhold::socketmsg {
namespace {

using testing::Hex;
using testing::ToHex;

// Builds a request with one group holding one record of `pairs`. With `with_checksum`, `Checksum`
// is set to 0 only to make it present; the encoder then writes the 0x1b prefix and replaces the 0
// with the computed CRC.
Request OneRecord(std::vector<FieldValuePair> pairs, bool with_checksum) {
  Request req;
  RequestRecord rec;
  rec.Pairs = std::move(pairs);
  RequestRecordGroup g;
  g.Records.push_back(std::move(rec));
  req.RecordGroups.push_back(std::move(g));
  if (with_checksum) req.Checksum = 0;
  return req;
}

// Sizes nest from the inside out: pair "cmd"/"inventory" is 8+3+9=20 and pair "ptrn"/"web1" is
// 8+4+4=16, so the record's S is 0x24=36. The record is 8+36=44 (the group's S, 0x2c), the group
// is 8+44=52 (M, 0x34), and the message is 12+52=64 bytes.
const char kInventoryWeb1[] =
    "01 00000001 00000034 02 00000001 0000002c 00000002 00000024"
    " 00000003 00000009 636d64 696e76656e746f7279 00000004 00000004 7074726e 77656231 03 04";

TEST(Request, WorkedExamplesEncodeAndDecode) {
  struct Case {
    const char* what;
    Request req;
    std::string hex;
    std::optional<std::uint32_t> checksum;
  };
  // The checksum cases are the plain bytes with 1b and the CRC in front, five bytes more, with
  // identical body sections.
  Case cases[] = {
      {"inventory web1", OneRecord({{"cmd", "inventory"}, {"ptrn", "web1"}}, false),
       Hex(kInventoryWeb1), std::nullopt},
      {"inventory web1 with checksum", OneRecord({{"cmd", "inventory"}, {"ptrn", "web1"}}, true),
       Hex("1b 2610a811") + Hex(kInventoryWeb1), 0x2610a811},
      {"roster glob", OneRecord({{"cmd", "roster"}, {"ptrn", "web*"}, {"method", "glob"}}, false),
       Hex("01 00000001 00000043 02 00000001 0000003b 00000003 00000033"
           " 00000003 00000006 636d64 726f73746572 00000004 00000004 7074726e 7765622a"
           " 00000006 00000004 6d6574686f64 676c6f62 03 04"),
       std::nullopt},
      {"no groups", Request{}, Hex("01 00000000 00000000 02 03 04"), std::nullopt},
      {"no groups with checksum", Request{.common = {}, .Checksum = 0, .RecordGroups = {}},
       Hex("1b eae621c7 01 00000000 00000000 02 03 04"), 0xeae621c7},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = c.req.MarshalBinary();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(ToHex(*bytes), ToHex(c.hex));
    EXPECT_EQ(bytes->size(), c.req.Size());
    // `MarshalBinary` leaves the whole message size in `common.size`, through `Size` storing it.
    EXPECT_EQ(c.req.common.size, bytes->size());
    // A present checksum must now hold the computed CRC rather than the 0 placeholder; an absent
    // one stays absent.
    EXPECT_EQ(c.req.Checksum, c.checksum);

    Request back;
    ASSERT_TRUE(back.UnmarshalBinary(*bytes));
    EXPECT_EQ(back, c.req);
    // Decoding also stores the size it read, so a decoded request reports the same length as the
    // encoded one.
    EXPECT_EQ(back.common.size, bytes->size());
  }
}

TEST(Request, Base64FormOfInventoryRequest) {
  auto req = OneRecord({{"cmd", "inventory"}, {"ptrn", "web1"}}, false);
  auto bytes = req.MarshalBinary();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(platform::Base64Encode(*bytes),
            "AQAAAAEAAAA0AgAAAAEAAAAsAAAAAgAAACQAAAADAAAACWNtZGludmVudG9yeQAAAAQAAAAEcHRybndlYjED"
            "BA==");
}

// The checksum prefix is 0x1b plus four CRC bytes. An empty value is used so that the pair of zero
// length is covered too.
TEST(Request, ChecksumAddsFiveToSize) {
  auto plain = OneRecord({{"cmd", "roster"}, {"ptrn", ""}}, false);
  auto summed = OneRecord({{"cmd", "roster"}, {"ptrn", ""}}, true);
  EXPECT_EQ(summed.Size(), plain.Size() + 5);
}

// Two pairs share the name "ptrn", and only the first one is returned. Matching is by exact bytes,
// so "PTRN" finds nothing.
TEST(Request, FindReturnsFirstPairByName) {
  auto req = OneRecord({{"cmd", "roster"}, {"ptrn", "a"}, {"ptrn", "b"}}, false);
  ASSERT_NE(req.Find("ptrn"), nullptr);
  EXPECT_EQ(req.Find("ptrn")->Value.String(), "a");
  EXPECT_EQ(req.Find("PTRN"), nullptr);
}

TEST(Request, DecodeErrors) {
  const std::string web1 = Hex(kInventoryWeb1);
  std::string summed = Hex("1b 2610a811") + web1;
  std::string flipped = summed;
  // Offset 20 lies in the group header (the body starts with 0x02 at offset 14), so the CRC no
  // longer matches.
  flipped[20] ^= 0x40;  // inside the body section
  struct Case {
    const char* what;
    std::string in;
    Error err;
  };
  // The last four error cases announce lengths larger than the input can hold, and they yield
  // ErrMsgTooLarge rather than ErrEOF. In "pair longer than the input" the name length 0x7fffffff
  // stands against one byte of content.
  const Case cases[] = {
      {"unknown first byte", Hex("07") + web1.substr(1), errs::ErrBadSocketHdr},
      {"body changed under checksum", flipped, errs::ErrBadCksum},
      {"one byte", Hex("01"), errs::ErrEOF},
      {"checksum cut short", Hex("1b 26"), errs::ErrEOF},
      {"four billion groups", Hex("01 ffffffff 00000000 02 03 04"), errs::ErrMsgTooLarge},
      {"4 GiB body", Hex("01 00000001 fffffff0 02 03 04"), errs::ErrMsgTooLarge},
      {"pair longer than the input",
       Hex("01 00000001 00000019 02 00000001 00000011 00000001 00000009 7fffffff 00000000 78 03 "
           "04"),
       errs::ErrMsgTooLarge},
      {"trailing bytes ignored", web1 + std::string(16, '\0'), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request req;
    auto st = req.UnmarshalBinary(c.in);
    // A success is compared as an empty `Error`, so a case expecting `{}` fails on any error.
    EXPECT_EQ(st ? Error() : st.error(), c.err) << (st ? "" : st.error().Text());
  }
}

}  // namespace
}  // namespace varnhold::socketmsg
