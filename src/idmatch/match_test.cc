/*
 * Table tests for MatchIDs across the three methods, for Glob matching and compile errors on its
 * own, and for error results from bad patterns and unknown methods. Each table loop wraps its
 * cases in SCOPED_TRACE so that a failure names its method and pattern.
 */
#include "idmatch/match.h"

#include <gtest/gtest.h>

#include "idmatch/glob.h"

namespace varnhold::idmatch {
namespace {

TEST(MatchIDs, Methods) {
  // The IDs mix bare names, dotted names and a name with a prefix before "web", so the cases can
  // tell anchored matches from unanchored ones and dot-crossing matches from non-crossing ones.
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
      {"glob", "web\\*", {}},  // "\" takes the next character literally
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.pattern);
    auto got = MatchIDs(ids, c.method, c.pattern);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Glob, StarCrossesDotsAndTheWholeNameMustMatch) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  for (const Case& tc :
       {Case{"web*", "web01.prod.example.org", true},
        Case{"*.prod.*", "web01.prod.example.org", true},
        Case{"web?1.*", "web01.prod.example.org", true}, Case{"web[0-9][!a-z]*", "web01.x", true},
        Case{"prod", "web01.prod.example.org", false}, Case{"web\\*", "web*", true},
        Case{"web\\*", "web1", false}}) {
    SCOPED_TRACE(tc.pattern + " ~ " + tc.name);
    auto g = Glob::Compile(tc.pattern);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Match(tc.name), tc.match);
  }
  // The third pattern is built with an explicit length of 3, so its NUL byte stays in the string
  // and reaches Compile.
  for (const std::string& bad : std::vector<std::string>{"web[", "web\\", std::string("a\0b", 3)}) {
    EXPECT_FALSE(Glob::Compile(bad)) << bad;
  }
}

// A pattern its method cannot read is an error, not an empty roster.
TEST(MatchIDs, Errors) {
  const struct {
    const char* method;
    std::string pattern;
    const char* error;
  } cases[] = {
      {"regex", "(unclosed", "invalid regular expression"},
      {"glob", "web[", "unterminated ["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.pattern);
    // An ID is literally "web[", so a bad glob that fell back to literal matching would return a
    // roster instead of failing the assertion.
    auto bad = MatchIDs({"web[", "web01"}, c.method, c.pattern);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Text().find(c.error), std::string::npos) << bad.error().Text();
  }
  // The unknown-method error is compared as a whole string, so a change to its wording breaks this
  // test.
  auto unknown = MatchIDs({"a"}, "fuzzy", "a");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown search method \"fuzzy\"");
}

}  // namespace
}  // namespace varnhold::idmatch
