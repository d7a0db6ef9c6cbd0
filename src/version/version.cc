/*
 * Turns the ten build-injected values into a BuildInfo record and renders that record as text.
 * MakeVersion copies the values, parses the commit count and the build time, and composes the
 * short version string. When that string is a valid "v"-prefixed semantic version, MakeVersion
 * takes Major, Minor and Patch from its canonical form. Detail and Meta format the record, and
 * FormatTime prints the build time through a days-to-date conversion. ParseSemver is the single
 * grammar behind IsValidSemver, CanonicalSemver and the number extraction.
 */
#include "version/version.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <limits>

#include "platform/strings.h"

namespace varnhold::version {
namespace {

// The whole text as a decimal integer: an optional sign (when `sign` allows it), then digits;
// white space anywhere makes it invalid.
template <class Int>
Result<Int> ParseDecimal(std::string_view what, std::string_view s, bool sign) {
  std::string_view digits = s;
  bool negative = false;
  if (sign && !digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto bad = [&](std::string_view why) {
    return Fail(Error::New(fmt::format("invalid {} {:?}: {}", what, s, why)));
  };
  // The digit-only check runs before from_chars, so blanks, a second sign or nothing after the
  // sign fail as "not a decimal integer". Leading zeros such as "007" pass.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return bad("not a decimal integer");
  }
  std::uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return bad("out of range");
  if constexpr (std::is_signed_v<Int>) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
    // A negative value may reach one past the positive maximum. For int64, "-9223372036854775808"
    // gives mag 2^63, which is accepted only when negative. The next line negates mag-1 and
    // subtracts 1, so it never forms +2^63, which Int cannot hold.
    if (mag > kMax + (negative ? 1 : 0)) return bad("out of range");
    if (negative) return static_cast<Int>(-static_cast<Int>(mag - 1) - 1);
    return static_cast<Int>(mag);
  } else {
    return static_cast<Int>(mag);
  }
}

std::uint64_t NumberOr0(std::string_view s) {
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && ptr == s.data() + s.size() ? n : 0;
}

// Every dot ends a piece, so empty pieces survive. "" gives one empty piece, and "a..b" gives "a",
// "", "b". ValidIdents relies on this to reject empty identifiers.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = s.find('.', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// The leading run of digits of a patch field: "^([0-9]+)(?:[-+](.*)?)?$", first group.
std::string_view PatchDigits(std::string_view field) {
  std::size_t n = field.find_first_not_of("0123456789");
  // "-3" has no leading digits and "3x" has the wrong character after them, so both give an empty
  // view. "3" returns the whole field, and "3-rc" or "3+b" give "3".
  if (n == 0) return {};
  if (n == std::string_view::npos) return field;
  if (field[n] != '-' && field[n] != '+') return {};
  return field.substr(0, n);
}

struct Parsed {
  std::string_view major, minor, patch, pre;
  bool ok = false;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A number without leading zeros; advances `s` past it.
bool TakeNum(std::string_view& s, std::string_view& out) {
  std::size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  // Rejects an empty run and leading zeros: "0" is taken, but "01" is not.
  if (n == 0 || (n > 1 && s[0] == '0')) return false;
  out = s.substr(0, n);
  s.remove_prefix(n);
  return true;
}

// Dot-separated identifiers of [0-9A-Za-z-]; in a pre-release, numeric ones have no leading
// zeros.
bool ValidIdents(std::string_view s, bool pre) {
  for (std::string_view id : SplitDots(s)) {
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!IsIdentChar(c)) return false;
      if (!IsDigit(c)) numeric = false;
    }
    // Build identifiers (pre false) may be "007". A numeric pre-release identifier such as "01"
    // fails, while "0a" passes because it is not all digits.
    if (pre && numeric && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

Parsed ParseSemver(std::string_view v) {
  Parsed p;
  if (v.empty() || v[0] != 'v') return p;
  v.remove_prefix(1);
  if (!TakeNum(v, p.major)) return p;
  // The shorthands "v1" and "v1.2" end here, with the missing parts set to "0". A suffix after a
  // shorthand, as in "v1.2-pre", fails at the '.' check.
  if (v.empty()) {
    p.minor = "0";
    p.patch = "0";
    p.ok = true;
    return p;
  }
  if (v[0] != '.') return p;
  v.remove_prefix(1);
  if (!TakeNum(v, p.minor)) return p;
  if (v.empty()) {
    p.patch = "0";
    p.ok = true;
    return p;
  }
  if (v[0] != '.') return p;
  v.remove_prefix(1);
  if (!TakeNum(v, p.patch)) return p;
  if (!v.empty() && v[0] == '-') {
    std::size_t end = v.find('+');
    // The view keeps its leading '-', so CanonicalSemver can append it as it is. For "v1.2.3-",
    // nothing follows the dash, so SplitDots yields one empty identifier and the parse fails.
    std::string_view pre = v.substr(0, end);
    if (!ValidIdents(pre.substr(1), true)) return p;
    p.pre = pre;
    v.remove_prefix(pre.size());
  }
  if (!v.empty() && v[0] == '+') {
    if (!ValidIdents(v.substr(1), false)) return p;
    v = {};
  }
  p.ok = v.empty();
  return p;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian), safe for any 64-bit count.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Adding 719468 moves day 0 to a March 1, so each computed year ends with its leap day. That is
  // why months count from March and January and February bump the year. 146097 is the number of
  // days in 400 Gregorian years, and the era division rounds negative days toward minus infinity.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

}  // namespace

bool IsValidSemver(std::string_view v) { return ParseSemver(v).ok; }

std::string CanonicalSemver(std::string_view v) {
  Parsed p = ParseSemver(v);
  if (!p.ok) return "";
  return fmt::format("v{}.{}.{}{}", p.major, p.minor, p.patch, p.pre);
}

std::string FormatTime(Time t) {
  std::int64_t secs = t.time_since_epoch().count();
  // Division truncates toward zero, so a negative count leaves a negative remainder, which is
  // moved into the previous day. For -1: days 0 and rem -1 become days -1 and rem 86399, printed
  // as 1969-12-31 23:59:59.
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  // Whole seconds only, so the fraction (printed only when not zero) never appears.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", y, m, d, rem / 3600,
                     rem / 60 % 60, rem % 60);
}

VersionResult MakeVersion(const RawValues& in) {
  VersionResult r;
  BuildInfo& b = r.info;
  b.raw_ = {
      {"sourceControl", in.sourceControl},
      {"tag", in.version},
      {"hash", in.commitHash},
      {"shortHash", in.commitShort},
      {"postTagCommits", in.numCommitsAfterTag},
      {"dirty", in.isDirty},
      {"time", in.buildTime},
      {"user", in.buildUser},
      {"sudoUser", in.buildSudoUser},
      {"host", in.buildHost},
  };
  b.SourceControl = in.sourceControl;
  b.TagVersion = in.version;
  b.CommitHash = in.commitHash;
  b.CommitId = in.commitShort;
  b.BuildUser = in.buildUser;
  b.RealBuildUser = in.buildSudoUser;
  b.BuildHost = in.buildHost;

  // Only the last failure is kept, and a later success clears it. A valid build time erases an
  // earlier count error, and a valid semantic version erases either one.
  Error remembered;
  if (!platform::IsBlank(in.numCommitsAfterTag)) {
    auto n = ParseDecimal<std::uint64_t>("commit count", in.numCommitsAfterTag, false);
    if (n) {
      b.PostTagCommits = *n;
    } else {
      remembered = n.error();
    }
  }
  if (!platform::IsBlank(in.buildTime)) {
    auto t = ParseDecimal<std::int64_t>("build time", in.buildTime, true);
    if (t) {
      b.BuildTime = Time{std::chrono::seconds{*t}};
      remembered = Error();
    } else {
      remembered = t.error();
    }
  }
  // Only "1" marks a dirty tree, so "true" counts as clean.
  b.Dirty = platform::AsciiLower(in.isDirty) == "1";

  const bool tagged = !b.TagVersion.empty();
  std::string s = tagged ? b.TagVersion : b.SourceControl;
  if (!tagged) {
    b.Pre = b.CommitHash;
  } else if (b.PostTagCommits > 0) {
    b.Pre = b.CommitId;
  }
  // Untagged "git" with hash "H" gives "git-H", and with nothing injected the result is "-". Tag
  // "v1.4.0" with 3 commits after it, short hash "abc1234" and a dirty tree gives
  // "v1.4.0-abc1234+3.dirty".
  if (!tagged || b.PostTagCommits > 0) s += "-" + b.Pre;
  if (b.PostTagCommits > 0 || b.Dirty) {
    b.Build = std::to_string(b.PostTagCommits) + (b.Dirty ? ".dirty" : "");
    s += "+" + b.Build;
  }
  b.short_ = s;

  // A pre-release can add dots: "v1.2.3-rc.1" splits into "v1", "2", "3-rc", "1". The patch
  // therefore goes through PatchDigits, and fields[0] drops its 'v'. A short string such as
  // "git-H" leaves all three numbers at zero.
  if (IsValidSemver(s)) {
    std::string canon = CanonicalSemver(s);
    std::vector<std::string_view> fields = SplitDots(canon);
    b.Major = NumberOr0(fields[0].substr(1));
    b.Minor = fields.size() > 1 ? NumberOr0(fields[1]) : 0;
    b.Patch = fields.size() > 2 ? NumberOr0(PatchDigits(fields[2])) : 0;
    remembered = Error();
  }
  b.isDefined_ = true;
  r.err = remembered;
  return r;
}

std::string BuildInfo::Detail() const {
  const bool tagged = !TagVersion.empty();
  std::string out = fmt::format("{}\n\n====\nSource Control: {}\n", short_, SourceControl);
  // Untagged, the hash is shown and the commit-count line names the short hash. Tagged with
  // commits after it, the tag becomes the "Version Base". Tagged with no later commits, no hash is
  // shown.
  if (!tagged) {
    out += fmt::format("Version: (Unversioned)\nCommit Hash: {}\n", CommitHash);
  } else if (PostTagCommits > 0) {
    out += fmt::format("Version Base: {}\nCommit Hash: {}\n", TagVersion, CommitHash);
  } else {
    out += fmt::format("Version: {}\n", TagVersion);
  }
  out += fmt::format("# of Commits Since {}: {}\n", tagged ? TagVersion : CommitId, PostTagCommits);
  out += Dirty ? "Uncommitted/Unstaged Changes: yes (dirty/monkeypatched build)\n"
               : "Uncommitted/Unstaged Changes: no (clean build)\n";
  if (tagged) out += fmt::format("====\nMajor: {}\nMinor: {}\nPatch: {}\n", Major, Minor, Patch);
  out += "====\n";
  out += Meta();
  return out;
}

std::string BuildInfo::Meta() const {
  std::string out;
  // Two user lines appear only when a sudo user was injected and differs from the build user.
  if (!RealBuildUser.empty() && RealBuildUser != BuildUser) {
    out = fmt::format("Real Build User: {}\nSudo Build User: {}\n", RealBuildUser, BuildUser);
  } else {
    out = fmt::format("Build User: {}\n", BuildUser);
  }
  out += fmt::format("Build Time: {}\nBuild Host: {}\n", FormatTime(BuildTime), BuildHost);
  return out;
}

BuildInfo& Ver() {
  // The object is constructed on the first call, and every caller gets that same object. It stays
  // default-valued, with IsDefined false, until something assigns to it.
  static BuildInfo ver;
  return ver;
}

}  // namespace varnhold::version
