/*
 * Turns written password specs into generator options, and gives the JSON and YAML forms of the
 * two role-secret settings. ParseRoleSpecs splits each raw entry at its first colon and hands the
 * spec part to convertPwSpec. convertPwSpec walks the comma-separated items and uses ParseCount
 * for numeric values. Blank specs and entries without a colon fall back to the cached
 * defaultPasswordSpec.
 */
#include "datasources/vault/source/role_secrets.h"

#include <fmt/format.h>

#include <cstdint>

#include "codec/json.h"
#include "codec/yaml.h"
#include "errs/errs.h"
#include "platform/strings.h"

namespace varnhold::vault {

void EncodeJson(const PwSpec& v, codec::JsonWriter& w) { w.Write(v.Entries); }
Status DecodeJson(PwSpec& v, codec::Value& in) {
  // A JSON null leaves the entries as they were.
  if (in.is_null()) return {};
  return codec::DecodeJson(v.Entries, in);
}
void EncodeYaml(const PwSpec& v, codec::YamlWriter& w) { w.Write(v.Entries); }

void EncodeJson(const SharedSecrets& v, codec::JsonWriter& w) { w.Write(v.Roles); }
Status DecodeJson(SharedSecrets& v, codec::Value& in) {
  if (in.is_null()) return {};
  return codec::DecodeJson(v.Roles, in);
}
void EncodeYaml(const SharedSecrets& v, codec::YamlWriter& w) { w.Write(v.Roles); }

}  // namespace varnhold::vault

namespace varnhold::vault {
namespace {

// An optional sign and decimal digits, into an unsigned option.
Status ParseCount(std::string_view text, std::uint32_t& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The value is held in 64 bits and checked after each digit, so "99999999999" fails as out of
  // range before it can wrap past the 32-bit maximum.
  std::uint64_t value = 0;
  // A sign with no digits after it, as in "+", is an invalid number.
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xffffffffULL) {
      return Fail(Error::New(fmt::format("password spec: value \"{}\" out of range", text)));
    }
  }
  if (!ok) {
    return Fail(Error::New(fmt::format("password spec: invalid number \"{}\"", text)));
  }
  // Counts and lengths cannot be negative.
  if (negative && value != 0) return Fail(errs::ErrInvalidPwSpec);
  out = static_cast<std::uint32_t>(value);
  return {};
}

}  // namespace

const PasswordOptions& defaultPasswordSpec() {
  // Built once on the first call; every later call returns the same object.
  static const PasswordOptions opts = [] {
    PasswordOptions o;
    o.UpperCount = 4;
    o.LowerCount = 4;
    o.DigitCount = 4;
    o.MinLength = 12;
    o.MaxLength = 16;
    return o;
  }();
  return opts;
}

const PasswordOptions& monitoringPasswordSpec() {
  static const PasswordOptions opts = [] {
    PasswordOptions o;
    o.Symbols = false;
    o.MinLength = 32;
    o.MaxLength = 32;
    return o;
  }();
  return opts;
}

Result<PasswordOptions> convertPwSpec(std::string_view spec) {
  spec = platform::TrimSpace(spec);
  // A blank spec gives the default options, not the base PasswordOptions{}.
  if (spec.empty()) return defaultPasswordSpec();
  PasswordOptions opts;
  std::size_t start = 0;
  // The test uses <= so that a spec ending in "," still yields a final empty item; start passes
  // the end only after the last item.
  while (start <= spec.size()) {
    std::size_t comma = spec.find(',', start);
    if (comma == std::string_view::npos) comma = spec.size();
    const std::string_view item = spec.substr(start, comma - start);
    start = comma + 1;
    // A first byte of 0x80 or above starts a multi-byte character: no option.
    if (item.empty() || static_cast<unsigned char>(item[0]) >= 0x80) continue;
    // Flag letters ignore their value, so "ab" only turns letters off.
    const std::string_view value = item.substr(1);
    std::uint32_t* count = nullptr;
    switch (item[0]) {
      case 'a':
        opts.Letters = false;
        continue;
      case 'n':
        opts.Digits = false;
        continue;
      case 's':
        opts.Symbols = false;
        continue;
      case 'S':
        opts.ExtendedSymbols = true;
        continue;
      case 'u':
        count = &opts.UpperCount;
        break;
      case 'U':
        count = &opts.LowerCount;
        break;
      case 'N':
        count = &opts.DigitCount;
        break;
      case 'y':
        count = &opts.SymbolCount;
        break;
      case 'Y':
        count = &opts.ExtendedSymbolCount;
        break;
      case 'l':
        count = &opts.MinLength;
        break;
      case 'L':
        count = &opts.MaxLength;
        break;
      case 'd':
      case 'e':
        // The text after the letter is kept whole up to the next comma: "dxyz" disables "xyz".
        if (value.empty()) return Fail(errs::ErrInvalidPwSpec);
        (item[0] == 'd' ? opts.DisabledChars : opts.ExplicitChars) = std::string(value);
        continue;
      default:
        continue;
    }
    if (value.empty()) return Fail(errs::ErrInvalidPwSpec);
    // The count is written only when parsing succeeds; "l-3" fails with ErrInvalidPwSpec, and "lx"
    // fails with an error naming "x".
    if (auto st = ParseCount(value, *count); !st) return Fail(st.error());
  }
  return opts;
}

ParsedRoleSpecs ParseRoleSpecs(const PwSpec& raw) {
  ParsedRoleSpecs out;
  for (const auto& [secretKey, text] : raw.Entries) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
      // With no colon, the whole text is the role and the options are the defaults.
      out.specs[text][secretKey] = defaultPasswordSpec();
      continue;
    }
    const std::string spec = text.substr(colon + 1);
    auto opts = convertPwSpec(spec);
    // Entries are visited in key order, and the first failing spec stops the walk; specs parsed
    // before it stay in out.
    if (!opts) {
      out.err = opts.error();
      out.failedSpec = spec;
      return out;
    }
    // A colon with nothing after it, as in "dbserver:", gives the default options through
    // convertPwSpec.
    out.specs[text.substr(0, colon)][secretKey] = std::move(*opts);
  }
  return out;
}

}  // namespace varnhold::vault
