// Build version information: the short version (printed for -v), the detailed text (printed for
// -V and logged at start-up) and its build-metadata section, all derived from ten values the
// build injects (see CMakeLists.txt: they are read from git at configure time and are empty
// outside a git checkout).
//
// Semantic versions follow the "v"-prefixed form: vMAJOR[.MINOR[.PATCH[-PRE][+BUILD]]], where
// the shorthands v1 and v1.2 take neither a pre-release nor a build part.
//
// Thread-safety: BuildInfo is a plain value; Version() is a pure function of its input. Ver()
// is written once at start (by the command line) and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace varnhold::version {

// The injected values, named as the build sets them; each is empty when the build does not.
struct RawValues {
  std::string sourceControl{};       // "git"
  std::string version{};             // the release tag, vN.N.N
  std::string commitHash{};          // full commit hash
  std::string commitShort{};         // short commit hash
  std::string numCommitsAfterTag{};  // decimal
  std::string isDirty{};             // "1" when the tree had changes not committed
  std::string buildTime{};           // Unix seconds, decimal
  std::string buildUser{};
  std::string buildSudoUser{};
  std::string buildHost{};
};

// The values this binary was built with.
RawValues Injected();

using Time = std::chrono::sys_seconds;
// The zero point in time: 0001-01-01 00:00:00 UTC.
inline constexpr Time kZeroTime{std::chrono::seconds{-62135596800}};

struct VersionResult;
VersionResult MakeVersion(const RawValues& in);

class BuildInfo {
 public:
  std::string TagVersion;
  std::uint64_t PostTagCommits = 0;
  std::string CommitHash;
  std::string CommitId;
  std::string BuildUser;
  std::string RealBuildUser;
  Time BuildTime = kZeroTime;
  std::string BuildHost;
  bool Dirty = false;
  std::string SourceControl;
  std::uint64_t Major = 0;
  std::uint64_t Minor = 0;
  std::uint64_t Patch = 0;
  std::string Pre;
  std::string Build;

  std::string Short() const { return short_; }
  std::string Detail() const;
  std::string Meta() const;

  bool IsDefined() const { return isDefined_; }
  // The injected values under their raw keys ("tag", "hash", "postTagCommits"...).
  const std::map<std::string, std::string>& Raw() const { return raw_; }

 private:
  friend VersionResult MakeVersion(const RawValues& in);
  bool isDefined_ = false;
  std::map<std::string, std::string> raw_;
  std::vector<std::string> verSplit_;  // kept for the record's shape; never filled
  std::string short_;
};

// A record is always made; `err` is set only when a commit count or build time did not parse
// and the short version is not a valid semantic version.
struct VersionResult {
  BuildInfo info;
  Error err;
};
// From the injected values.
inline VersionResult Version() { return MakeVersion(Injected()); }

// The record the program built at start.
BuildInfo& Ver();

// "2006-01-02 15:04:05.999999999 -0700 MST" in UTC: "1970-01-01 00:00:05 +0000 UTC".
std::string FormatTime(Time t);

// Semantic-version helpers.
bool IsValidSemver(std::string_view v);
// "v1.2" -> "v1.2.0"; build part dropped; "" for an invalid version.
std::string CanonicalSemver(std::string_view v);

}  // namespace varnhold::version
