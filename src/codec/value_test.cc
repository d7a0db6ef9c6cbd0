/*
 * Tests that Object sorts keys by byte and lets the last duplicate win, that Set replaces and
 * Erase reports absence, that Value equality compares kind and exact number text, and that very
 * deep trees copy, compare and drop without recursion.
 */
#include "codec/value.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace varnhold::codec {
namespace {

std::vector<std::string> Keys(const Object& o) {
  std::vector<std::string> keys;
  for (const auto& m : o) keys.push_back(m.first);
  return keys;
}

TEST(ObjectTest, FromMembersSortsByBytesAndLastDuplicateWins) {
  // Both "a" and "b" appear twice, so only the later entries survive; "B" (0x42) sorts before "a"
  // (0x61), and "\xc3\xa9" starts with byte 0xC3, so it sorts last.
  Object o = Object::FromMembers({{"b", Value(1.0 == 1.0)},
                                  {"\xc3\xa9", Value("e-acute")},
                                  {"B", Value("upper")},
                                  {"a", Value("first a")},
                                  {"b", Value("second b")},
                                  {"a", Value("last a")}});
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
  EXPECT_EQ(*o.Find("a"), Value("last a"));
  EXPECT_EQ(*o.Find("b"), Value("second b"));
  EXPECT_EQ(o.Find("c"), nullptr);
}

TEST(ObjectTest, SetKeepsOrderAndReplaces) {
  Object o;
  o.Set("m", Value::Int(1));
  o.Set("a", Value::Int(2));
  o.Set("z", Value::Int(3));
  // Replaces "m" in place; the largest uint64 comes back digit for digit as number text.
  o.Set("m", Value::Uint(18446744073709551615ULL));
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"a", "m", "z"}));
  EXPECT_EQ(o.Find("m")->as_number().text, "18446744073709551615");
  EXPECT_TRUE(o.Erase("a"));
  EXPECT_FALSE(o.Erase("a"));
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"m", "z"}));
}

TEST(ValueTest, EqualityIsStructural) {
  Value a(Array{Value(Object::FromMembers({{"k", Value(Number{"1.0"})}})), Value(nullptr)});
  Value b = a;
  EXPECT_EQ(a, b);
  b.as_array()[0].as_object().Set("k", Value(Number{"1"}));  // same number, other text
  EXPECT_NE(a, b);
  EXPECT_NE(Value(Array{}), Value(Object{}));
  EXPECT_NE(Value("1"), Value(Number{"1"}));
}

// A tree far deeper than any parser accepts must still compare and drop without exhausting the
// call stack (the default destructor would recurse once per level).
TEST(ValueTest, VeryDeepTreesCompareAndDestroyIteratively) {
  constexpr int kDepth = 200000;
  auto build = [] {
    Value v(Array{});
    // Even steps wrap the tree as [tree, i] and odd steps as {"x": tree}. The last step, i =
    // 199999, is odd, so the root is an object whose "x" holds [tree, 199998].
    for (int i = 0; i < kDepth; ++i) {
      if (i % 2 == 0) {
        Array a;
        a.push_back(std::move(v));
        a.push_back(Value::Int(i));
        v = Value(std::move(a));
      } else {
        Object o;
        o.Set("x", std::move(v));
        v = Value(std::move(o));
      }
    }
    return v;
  };
  Value a = build();
  Value b = a;
  EXPECT_EQ(a, b);
  // Changes that 199998 at the top, so only the last element compared differs.
  b.as_object().Find("x")->as_array()[1] = Value::Int(-1);
  EXPECT_NE(a, b);
  a = Value();
  EXPECT_TRUE(a.is_null());
}

}  // namespace
}  // namespace varnhold::codec
