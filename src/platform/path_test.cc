/*
 * Checks CleanPath's lexical rules case by case. It also checks CanonicalPath's home expansion and
 * absolute results against the real working directory and root's passwd entry, and its two error
 * texts.
 */
#include "platform/path.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace varnhold::platform {
namespace {

TEST(PathTest, CleanIsLexical) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a///b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../..", "/"},
      {"a/../../b", "../b"},
      {"./x", "x"},
      {"@sock", "@sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(PathTest, CanonicalExpandsHomeAndMakesAbsolute) {
  const std::string cwd = std::filesystem::current_path().string();
  // A fixed HOME makes "~" expand to a known directory, independent of the account running the
  // tests.
  ASSERT_EQ(setenv("HOME", "/home/tester", 1), 0);
  const passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  // Root's home is cleaned because CanonicalPath's output passes through CleanPath as well;
  // "~root" is looked up in the passwd file, not in HOME.
  const std::string root_home = CleanPath(root->pw_dir);
  const std::string root_name = root->pw_name;

  // "~/../y" expands first, then ".." removes "tester", giving "/home/y"; "x~" has no leading
  // tilde and stays relative.
  const struct {
    std::string in, out;
  } cases[] = {
      {"~", "/home/tester"},
      {"~/x.sock", "/home/tester/x.sock"},
      {"~/../y", "/home/y"},
      {"~" + root_name + "/v.sock", root_home + "/v.sock"},
      {"rel/x.sock", cwd + "/rel/x.sock"},
      {"@abstract", cwd + "/@abstract"},  // "@" is not special here
      {"/run//varnhold/./server.sock", "/run/varnhold/server.sock"},
      {"/a/b/../../../c", "/c"},
      {"x~", cwd + "/x~"},
  };
  for (const auto& c : cases) {
    auto got = CanonicalPath(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(PathTest, CanonicalErrors) {
  auto empty = CanonicalPath("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty path");

  // A user name that no passwd entry has must fail and name that user in the error.
  auto unknown = CanonicalPath("~no_such_user_vh42/x.sock");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Text().find("unknown user"), std::string::npos)
      << unknown.error().Text();
  EXPECT_NE(unknown.error().Text().find("no_such_user_vh42"), std::string::npos);
}

}  // namespace
}  // namespace varnhold::platform
