/*
 * Checks a field's value against a rule string of the form "tag,tag|alt,name=param". It also
 * provides the text-format predicates the rules name. The caller boils each value down to a Scalar
 * of some kind: text, signed, unsigned, float, bool, a collection length, absent or other.
 * CheckField walks the comma-separated tags of one field and appends at most one FieldFailure per
 * call. Join renders the collected failures as one error.
 */
#include "codec/validate.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/un.h>

#include <charconv>
#include <cmath>

#include "platform/strings.h"

namespace varnhold::codec {
namespace {

using Kind = validate_detail::Scalar::Kind;
using validate_detail::Scalar;

// Always returns at least one piece: "" gives {""}, and "a,,b" gives {"a", "", "b"}. Callers skip
// the empty pieces where that matters.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// ASCII only and independent of the locale, unlike <cctype>.
bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (two bytes) counts as
// 1.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool IsZeroScalar(const Scalar& v) {
  switch (v.kind) {
    case Kind::kAbsent:
      return true;
    case Kind::kString:
      return v.str.empty();
    case Kind::kInt:
      return v.i == 0;
    case Kind::kUint:
      return v.u == 0;
    case Kind::kFloat:
      return v.f == 0;
    case Kind::kBool:
      return !v.b;
    case Kind::kLen:
      return v.len == 0;
    // A value of the other kind is never zero, so "required" passes for it.
    case Kind::kOther:
      return false;
  }
  return false;
}

// Compares the value's magnitude (number, text length, collection length) with `param`;
// nullopt when the value has no magnitude or the parameter is not a number.
std::optional<int> Compare(const Scalar& v, std::string_view param) {
  // The whole parameter must parse as a double: "10x" and "" give nullopt.
  double p = 0;
  auto [ptr, ec] = std::from_chars(param.data(), param.data() + param.size(), p);
  if (param.empty() || ec != std::errc() || ptr != param.data() + param.size() || std::isnan(p)) {
    return std::nullopt;
  }
  double x = 0;
  switch (v.kind) {
    // Text is measured in code points: "max=3" passes for the five-byte "ab€" because it counts 3.
    case Kind::kString:
      x = static_cast<double>(RuneCount(v.str));
      break;
    case Kind::kLen:
      x = static_cast<double>(v.len);
      break;
    case Kind::kInt:
      x = static_cast<double>(v.i);
      break;
    case Kind::kUint:
      x = static_cast<double>(v.u);
      break;
    case Kind::kFloat:
      x = v.f;
      break;
    default:
      return std::nullopt;
  }
  return x < p ? -1 : (x > p ? 1 : 0);
}

// Space-separated words, with empty words skipped. Text matches bytewise, while integers compare
// numerically through Compare, so "oneof=1 2" accepts 2. Any other kind fails at once.
bool OneOf(const Scalar& v, std::string_view words) {
  for (std::string_view w : Split(words, ' ')) {
    if (w.empty()) continue;
    switch (v.kind) {
      case Kind::kString:
        if (v.str == w) return true;
        break;
      case Kind::kInt:
      case Kind::kUint:
        if (Compare(v, w) == 0) return true;
        break;
      default:
        return false;
    }
  }
  return false;
}

// One alternative; nullopt for an unknown tag name.
std::optional<bool> CheckOne(std::string_view tag, const Scalar& v) {
  // Splits at the first '=' only, so "oneof=a b" has the parameter "a b".
  std::string_view name = tag;
  std::string_view param;
  if (auto eq = tag.find('='); eq != std::string_view::npos) {
    name = tag.substr(0, eq);
    param = tag.substr(eq + 1);
  }
  const bool text = v.kind == Kind::kString;
  if (name == "required") return !IsZeroScalar(v);
  if (name == "oneof") return OneOf(v, param);
  if (name == "gt") return Compare(v, param) == 1;
  if (name == "gte" || name == "min") return Compare(v, param) >= 0;
  if (name == "lt") return Compare(v, param) == -1;
  if (name == "lte" || name == "max") return Compare(v, param) <= 0;
  if (name == "len") return Compare(v, param) == 0;
  // The format checks pass only for text values; every other kind fails them.
  if (name == "unix_addr") return text && IsUnixAddr(v.str);
  if (name == "hostname_rfc1123") return text && IsHostnameRFC1123(v.str);
  if (name == "ip") return text && IsIP(v.str);
  if (name == "url") return text && IsURL(v.str);
  if (name == "http_url") return text && IsHttpURL(v.str);
  if (name == "hostname_port") return text && IsHostnamePort(v.str);
  if (name == "uuid") return text && IsUUID(v.str);
  return std::nullopt;
}

// Host part of "scheme://host/..."; the text before the first "/", "?" or "#".
std::string_view Authority(std::string_view after_slashes) {
  return after_slashes.substr(0, after_slashes.find_first_of("/?#"));
}

}  // namespace

bool IsUnixAddr(std::string_view s) {
  // Dialling needs the path (or "@" + abstract name) to fit sun_path with its terminator.
  return !s.empty() && s.find('\0') == std::string_view::npos &&
         s.size() < sizeof(sockaddr_un::sun_path);
}

// Each dot-separated label must be 1 to 63 characters, start with a letter or digit and hold only
// letters, digits and '-'. A trailing dot makes an empty label and fails.
bool IsHostnameRFC1123(std::string_view s) {
  if (s.empty()) return false;
  for (std::string_view label : Split(s, '.')) {
    if (label.empty() || label.size() > 63 || !IsAlnum(label.front())) return false;
    for (char c : label) {
      if (!IsAlnum(c) && c != '-') return false;
    }
  }
  return true;
}

bool IsIP(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  // inet_pton needs a NUL-terminated string, hence the copy. The 64-byte cap bounds the copy, and
  // buf is large enough for an IPv6 address.
  std::string z(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

bool IsURL(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = s.substr(0, colon);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) {
    return false;
  }
  for (char c : scheme) {
    if (!IsAlnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = s.substr(colon + 1);
  std::size_t hash = rest.find('#');
  bool fragment = hash != std::string_view::npos && hash + 1 < rest.size();
  std::string_view before = rest.substr(0, hash);
  if (before.starts_with("//")) return !Authority(before.substr(2)).empty() || fragment;
  bool opaque = !before.empty() && before.front() != '/';
  return opaque || fragment;
}

bool IsHttpURL(std::string_view s) {
  if (!IsURL(s)) return false;
  const std::string scheme = platform::AsciiLower(s.substr(0, s.find(':')));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = s.substr(scheme.size() + 1);
  return rest.starts_with("//") && !Authority(rest.substr(2)).empty();
}

bool IsHostnamePort(std::string_view s) {
  std::string_view host;
  std::string_view port;
  // The bracketed form takes the host between the brackets and needs ':' right after ']'.
  // Otherwise the last colon splits host from port, and a host with its own colon is rejected.
  if (s.starts_with("[")) {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    std::size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;
    port = s.substr(colon + 1);
  }
  unsigned long n = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The port must be decimal digits only, from 1 to 65535. An empty host (":8080") passes; any
  // other host must pass the hostname check.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || n < 1 || n > 65535) {
    return false;
  }
  return host.empty() || IsHostnameRFC1123(host);
}

// 8-4-4-4-12 hex digits of either case, with dashes at offsets 8, 13, 18 and 23; no version nibble
// is checked.
bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

namespace validate_detail {

// Matches whole comma pieces only: "omitempty" is found, but "oneof" does not match "oneof=a b".
bool HasTag(std::string_view rules, std::string_view tag) {
  for (std::string_view t : Split(rules, ',')) {
    if (t == tag) return true;
  }
  return false;
}

void CheckField(std::string_view ns, std::string_view field, std::string_view rules,
                const Scalar& v, std::vector<FieldFailure>& errs) {
  // Tags run in order. "omitempty" on a zero value skips only the tags after it, and the first
  // failing tag records one failure and stops the field.
  for (std::string_view tag : Split(rules, ',')) {
    if (tag.empty()) continue;
    if (tag == "omitempty") {
      if (IsZeroScalar(v)) return;
      continue;
    }
    bool pass = false;
    // The first passing alternative accepts the tag, so "ip|hostname_rfc1123" passes "db.local" on
    // its second alternative. An unknown alternative reached before any pass records an
    // unknown-tag failure and stops the field.
    for (std::string_view alt : Split(tag, '|')) {
      std::optional<bool> ok = CheckOne(alt, v);
      if (!ok) {
        errs.push_back({std::string(ns), std::string(field), std::string(alt), true});
        return;
      }
      if (*ok) {
        pass = true;
        break;
      }
    }
    if (!pass) {
      // Records the whole tag, alternatives included, such as "ip|url".
      errs.push_back({std::string(ns), std::string(field), std::string(tag), false});
      return;
    }
  }
}

// An empty list is success. Otherwise there is one line per failure, joined by '\n' with no
// trailing newline; ns "Vault", field "Port" and tag "gt=0" give "Key: 'Vault.Port' Error:Field
// validation for 'Port' failed on the 'gt=0' tag".
Status Join(const std::vector<FieldFailure>& errs) {
  if (errs.empty()) return {};
  std::string text;
  for (std::size_t i = 0; i < errs.size(); ++i) {
    const FieldFailure& f = errs[i];
    if (i > 0) text += '\n';
    text +=
        f.unknown_tag
            ? fmt::format("Key: '{}.{}' Error:unknown validation tag '{}'", f.ns, f.field, f.tag)
            : fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the '{}' tag",
                          f.ns, f.field, f.field, f.tag);
  }
  return Fail(Error::New(std::move(text)));
}

}  // namespace validate_detail
}  // namespace varnhold::codec
