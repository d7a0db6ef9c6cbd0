/*
 * Checks the pair's byte layout against hex and round-trips it through encode and decode. Also
 * covers the decoder's handling of empty, short, oversized and trailing input, the all-zero
 * default of ConnId, and that Size keeps a stored size that is not zero.
 */
#include "socketmsg/field.h"

#include <gtest/gtest.h>

#include "errs/errs.h"
#include "socketmsg/hex_for_test.h"

namespace varnhold::socketmsg {
namespace {

using testing::Hex;
using testing::ToHex;

TEST(ByteString, EmptyInputLeavesBytesUnchanged) {
  FieldName n("cmd");
  n.UnmarshalBinary("");
  n.UnmarshalText("");
  EXPECT_EQ(n.String(), "cmd");
  n.UnmarshalText("ptrn");
  EXPECT_EQ(n.MarshalBinary(), "ptrn");
  EXPECT_EQ(n.Size(), 4u);
  // The NUL in the middle comes back, so the text form carries the bytes unchanged.
  EXPECT_EQ(MarshalText(FieldValue(std::string("a\0b", 3))), std::string("a\0b", 3));
}

TEST(FieldValuePair, EncodesLayoutAndRoundTrips) {
  struct Case {
    std::string name, value, hex;
  };
  // The second case is N = 3 and V = 9 followed by the bytes of "cmd" and "inventory": 20 bytes in
  // all, the number Size reports.
  const Case cases[] = {
      {"", "", "00 00 00 00 00 00 00 00"},
      {"cmd", "inventory", "00 00 00 03 00 00 00 09 63 6d 64 69 6e 76 65 6e 74 6f 72 79"},
      {std::string("\0\xff", 2), "", "00 00 00 02 00 00 00 00 00 ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    FieldValuePair p(c.name, c.value);
    auto bytes = p.MarshalBinary();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(ToHex(*bytes), c.hex);
    EXPECT_EQ(bytes->size(), p.Size());
    // MarshalBinary ran Size on a pair whose stored size was 0, so the size was recorded; the
    // decoder records the same number after reading.
    EXPECT_EQ(p.common.size, bytes->size());

    FieldValuePair back;
    ASSERT_TRUE(back.UnmarshalBinary(*bytes));
    EXPECT_EQ(back, p);
    EXPECT_EQ(back.common.size, bytes->size());
  }
}

TEST(FieldValuePair, DecodeReadingRules) {
  struct Case {
    const char* what;
    std::string in;
    Error err;
    std::string name, value;
  };
  // Every case starts from the pair ("old", "old"), so the expected name and value show which
  // fields a read changed before it stopped. In "name taken before value fails", the name becomes
  // "a" while the value stays "old".
  const Case cases[] = {
      {"empty input changes nothing", "", {}, "old", "old"},
      {"empty pair", Hex("00000000 00000000"), {}, "", ""},
      {"four bytes: no input left for V", Hex("00000001"), errs::ErrEOF, "old", "old"},
      {"value cut short is zero-filled",
       Hex("00000001 00000004 61 62 63"),
       {},
       "a",
       std::string("bc\0\0", 4)},
      {"length field cut short reads as high bytes", Hex("00000001 000000"), errs::ErrEOF, "old",
       "old"},
      {"name taken before value fails", Hex("00000001 00000004 61"), errs::ErrEOF, "a", "old"},
      {"trailing bytes ignored", Hex("00000001 00000001 61 62 63 64"), {}, "a", "b"},
      {"name beyond input and slack", Hex("ffffffff 00000000 61"), errs::ErrMsgTooLarge, "old",
       "old"},
      {"value beyond input and slack", Hex("00000000 00100000 61"), errs::ErrMsgTooLarge, "",
       "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FieldValuePair p("old", "old");
    auto st = p.UnmarshalBinary(c.in);
    EXPECT_EQ(st ? Error() : st.error(), c.err) << (st ? "" : st.error().Text());
    EXPECT_EQ(p.Name.String(), c.name);
    EXPECT_EQ(p.Value.String(), c.value);
  }
}

TEST(FieldValuePair, ConnIdIsZeroUnlessSet) {
  FieldValuePair p;
  EXPECT_EQ(p.ConnId(), UUID{});
  UUID id{};
  id[0] = 0xab;
  id[15] = 0x01;
  p.connId = id;
  EXPECT_EQ(p.ConnId(), id);
}

TEST(FieldValuePair, SizeKeepsNonZeroStoredSize) {
  FieldValuePair p("a", "b");
  p.common.size = 99;
  // Store writes only while the stored size is 0, so 99 stays although Size returns 8 + 1 + 1 =
  // 10.
  EXPECT_EQ(p.Size(), 10u);
  EXPECT_EQ(p.common.size, 99u);
}

}  // namespace
}  // namespace varnhold::socketmsg
