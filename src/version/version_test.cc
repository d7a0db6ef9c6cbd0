/*
 * Table-driven checks of MakeVersion and the semantic-version helpers. Each row of the first table
 * feeds a RawValues into MakeVersion, then compares the short version, whether err is set, the
 * three numbers and the substrings Detail must or must not contain. The second table pairs inputs
 * with their canonical form, where an empty string means invalid.
 */
#include "version/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varnhold::version {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(VersionTest, BuildInfoFromInjectedValues) {
  // The rows pin the error rule. The blank in " 3" fails the count parse, yet a valid tag such as
  // "v2.0.1" clears that error. With nothing injected the short version is "-": the empty source
  // control and empty hash joined by a dash.
  const struct Case {
    const char* name;
    RawValues in;
    std::string short_version;
    // Compares only whether an Error was kept, not its text.
    bool err;
    std::uint64_t major, minor, patch;
    // Matched as exact substrings, so these pin the order of lines and the newlines between them.
    std::vector<std::string> detail_has;
    // Checks what a branch leaves out, such as "Major:" for untagged builds and "Commit Hash" for
    // a tag with no commits after it.
    std::vector<std::string> detail_lacks;
  } cases[] = {
      {"nothing injected",
       {},
       "-",
       false,
       0,
       0,
       0,
       {"-\n\n====\nSource Control: \nVersion: (Unversioned)\nCommit Hash: \n"
        "# of Commits Since : 0\nUncommitted/Unstaged Changes: no (clean build)\n====\n"
        "Build User: \nBuild Time: 0001-01-01 00:00:00 +0000 UTC\nBuild Host: \n"},
       {"Major:"}},
      {"tag, no commits after it, clean",
       {.sourceControl = "git",
        .version = "v1.4.0",
        .commitHash = "H",
        .commitShort = "abc1234",
        .numCommitsAfterTag = "0",
        .isDirty = "0",
        .buildUser = "u"},
       "v1.4.0",
       false,
       1,
       4,
       0,
       {"v1.4.0\n\n====\nSource Control: git\nVersion: v1.4.0\n# of Commits Since v1.4.0: 0\n",
        "====\nMajor: 1\nMinor: 4\nPatch: 0\n====\nBuild User: u\n"},
       {"Commit Hash"}},
      {"tag with commits after it, dirty",
       {.sourceControl = "git",
        .version = "v1.4.0",
        .commitHash = "H",
        .commitShort = "abc1234",
        .numCommitsAfterTag = "3",
        .isDirty = "1"},
       "v1.4.0-abc1234+3.dirty",
       false,
       1,
       4,
       0,
       {"Version Base: v1.4.0\nCommit Hash: H\n# of Commits Since v1.4.0: 3\n"
        "Uncommitted/Unstaged Changes: yes (dirty/monkeypatched build)\n"},
       {}},
      {"no tag: source control and hash, not a semantic version",
       {.sourceControl = "git", .commitHash = "H", .commitShort = "abc1234", .isDirty = "0"},
       "git-H",
       false,
       0,
       0,
       0,
       {"Version: (Unversioned)\nCommit Hash: H\n# of Commits Since abc1234: 0\n"},
       {"Major:"}},
      {"dirty must be exactly 1",
       {.sourceControl = "git", .version = "v1.0.0", .isDirty = "true"},
       "v1.0.0",
       false,
       1,
       0,
       0,
       {"no (clean build)"},
       {}},
      {"commit count with a blank is an error without a valid version",
       {.sourceControl = "git", .commitHash = "H", .numCommitsAfterTag = " 3"},
       "git-H",
       true,
       0,
       0,
       0,
       {"# of Commits Since : 0\n"},
       {}},
      {"commit count with a blank is dropped with a valid version",
       {.version = "v2.0.1", .numCommitsAfterTag = " 3"},
       "v2.0.1",
       false,
       2,
       0,
       1,
       {},
       {}},
      {"tagged build with a non-numeric time",
       {.version = "v1.2.3", .buildTime = "soon"},
       "v1.2.3",
       false,
       1,
       2,
       3,
       {"Build Time: 0001-01-01 00:00:00 +0000 UTC\n"},
       {}},
      {"a good build time clears an earlier count error",
       {.sourceControl = "git",
        .commitHash = "H",
        .numCommitsAfterTag = "x",
        .buildTime = "1700000000"},
       "git-H",
       false,
       0,
       0,
       0,
       {"Build Time: 2023-11-14 22:13:20 +0000 UTC\n"},
       {}},
      {"untagged with a bad time",
       {.sourceControl = "git", .commitHash = "H", .buildTime = "12a"},
       "git-H",
       true,
       0,
       0,
       0,
       {},
       {}},
      {"sudo user equal to build user",
       {.version = "v1.0.0", .buildUser = "root", .buildSudoUser = "root", .buildHost = "h1"},
       "v1.0.0",
       false,
       1,
       0,
       0,
       {"====\nBuild User: root\nBuild Time: "},
       {"Sudo", "Real"}},
      {"sudo user differs",
       {.version = "v1.0.0", .buildUser = "root", .buildSudoUser = "alice", .buildHost = "h1"},
       "v1.0.0",
       false,
       1,
       0,
       0,
       {"Real Build User: alice\nSudo Build User: root\nBuild Time: 0001-01-01 00:00:00 +0000 "
        "UTC\nBuild Host: h1\n"},
       {}},
      {"shorthand tag",
       {.version = "v2"},
       "v2",
       false,
       2,
       0,
       0,
       {"Major: 2\nMinor: 0\nPatch: 0\n"},
       {}},
      {"pre-release tag", {.version = "v1.2.3-rc.1"}, "v1.2.3-rc.1", false, 1, 2, 3, {}, {}},
      {"tag that is not a semantic version",
       {.version = "release-7",
        .commitShort = "c0ffee",
        .numCommitsAfterTag = "2",
        .buildTime = "-1"},
       "release-7-c0ffee+2",
       false,
       0,
       0,
       0,
       {"Build Time: 1969-12-31 23:59:59 +0000 UTC\n", "Major: 0\n"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VersionResult r = MakeVersion(c.in);
    EXPECT_TRUE(r.info.IsDefined());
    EXPECT_EQ(r.info.Short(), c.short_version);
    // The Error's text is streamed only on failure, to show which parse went wrong.
    EXPECT_EQ(static_cast<bool>(r.err), c.err) << r.err.Text();
    EXPECT_EQ(r.info.Major, c.major);
    EXPECT_EQ(r.info.Minor, c.minor);
    EXPECT_EQ(r.info.Patch, c.patch);
    const std::string detail = r.info.Detail();
    for (const auto& s : c.detail_has) EXPECT_THAT(detail, HasSubstr(s));
    for (const auto& s : c.detail_lacks) EXPECT_THAT(detail, Not(HasSubstr(s)));
    // Detail ends with Meta's text whichever version branch was taken, so the metadata section
    // must stay last.
    EXPECT_TRUE(detail.ends_with(r.info.Meta()));
    // Raw() must keep the tag text untouched, even when the tag is not a semantic version.
    EXPECT_EQ(r.info.Raw().at("tag"), c.in.version);
  }
}

// "v1.2.3+build.007" shows that build identifiers may have leading zeros, while "v1.2.3-01" shows
// that pre-release ones may not. "v1.2-pre" fails because shorthands take no suffix, and a missing
// "v" fails from the first character.
TEST(VersionTest, SemverValidityAndCanonicalForm) {
  const struct {
    const char* in;
    const char* canonical;  // "" = invalid
  } cases[] = {
      {"v1", "v1.0.0"},
      {"v1.2", "v1.2.0"},
      {"v1.2.3", "v1.2.3"},
      {"v1.2.3-pre.1", "v1.2.3-pre.1"},
      {"v1.2.3+build.007", "v1.2.3"},
      {"v1.2.3-0a.b+x", "v1.2.3-0a.b"},
      {"1.2.3", ""},
      {"v1.2-pre", ""},
      {"v01.2.3", ""},
      {"v1.2.3-01", ""},
      {"v1.2.3-", ""},
      {"v1.2.3+", ""},
      {"v1..3", ""},
      {"-", ""},
      {"git-0c9457b", ""},
      {"v1.2.3-a..b", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalSemver(c.in), c.canonical) << c.in;
    // Validity comes from the same table: an input is valid exactly when its expected canonical
    // form is not empty, so the two helpers must agree on every input.
    EXPECT_EQ(IsValidSemver(c.in), *c.canonical != '\0') << c.in;
  }
}

}  // namespace
}  // namespace varnhold::version
