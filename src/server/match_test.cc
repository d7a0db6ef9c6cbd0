/*
 * Tests MatchIDs with each method against five fixed IDs, and its two failures: an invalid regex
 * and an unknown method name.
 */
#include "server/match.h"

#include <gtest/gtest.h>

namespace varnhold::server {
namespace {

TEST(MatchIDs, Methods) {
  // The IDs are listed sorted, so each expected vector is both the matching set and the input
  // order that MatchIDs keeps.
  const std::vector<std::string> ids = {"db01.example.org", "web01", "web01.example.org", "web02",
                                        "xweb03"};
  using V = std::vector<std::string>;
  struct Case {
    const char* method;
    const char* pattern;
    V want;
  } cases[] = {
      {"literal", "web01", {"web01"}},
      {"literal", "web*", {}},
      {"glob", "web*", {"web01", "web01.example.org", "web02"}},  // "*" crosses dots
      {"glob", "*.example.org", {"db01.example.org", "web01.example.org"}},
      {"glob", "web0?", {"web01", "web02"}},
      {"glob", "web0[2-3]", {"web02"}},
      {"glob", "../*", {}},
      {"regex", "web0[123]", {"web01", "web01.example.org", "web02", "xweb03"}},  // unanchored
      {"regex", "^web0[12]$", {"web01", "web02"}},
      {"regex", "example", {"db01.example.org", "web01.example.org"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.pattern);
    auto got = MatchIDs(ids, c.method, c.pattern);
    // ASSERT ends this row on an error, printing its text, before the value is dereferenced.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(MatchIDs, Errors) {
  // An unbalanced parenthesis fails RE2 compilation. Only the message prefix is checked, since
  // RE2's own detail follows it.
  auto bad = MatchIDs({"a"}, "regex", "(unclosed");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("invalid regular expression"), std::string::npos);
  auto unknown = MatchIDs({"a"}, "fuzzy", "a");
  ASSERT_FALSE(unknown);
  // The exact text, quotes included, comes from the fmt format at the end of MatchIDs.
  EXPECT_EQ(unknown.error().Text(), "unknown search method \"fuzzy\"");
}

}  // namespace
}  // namespace varnhold::server
