// The password generator: passwords drawn from the operating system's cryptographic random
// source (getrandom), by a set of options that say which characters may be used, how many of
// each class a password must hold and how long it is.
//
// Characters are Unicode code points given as UTF-8; lengths and counts count code points.
// The character classes:
//   upper-case letters  A-Z                    (Letters)
//   lower-case letters  a-z                    (Letters)
//   digits              0-9                    (Digits)
//   symbols             !#$%&()*+,-./:;<=>?@[]^_{|}~   (Symbols)
//   extended symbols    "'\`  (quotes, backslash, backquote: they need escaping in most
//                       shells and configuration files, so they are off by default)
//
// How the options combine:
//   - The pool every position may draw from is ExplicitChars when it is not empty (classes are
//     then ignored for the pool; duplicates weigh the draw), else the classes switched on.
//     DisabledChars are removed from the pool and from every class.
//   - The counts are minimums: a password holds at least UpperCount upper-case letters and so
//     on, each drawn from the class's characters that are in the pool; the rest of the
//     password is drawn from the whole pool and the positions are shuffled.
//   - The length is drawn uniformly from [MinLength, MaxLength]. A bound of 0 is unset: both
//     unset give the default length (kDefaultPasswordLength, or the sum of the counts when that
//     is larger); an unset minimum is the default length capped at the maximum; an unset
//     maximum is the larger of the minimum, the default length and the sum of the counts. An
//     explicit minimum below the sum of the counts is raised to it. Never an empty password.
//   - Count is the number of passwords; 0 means one.
// Impossible options (a count that needs a class with no usable character, counts whose sum
// exceeds an explicit maximum, a minimum above the maximum, an empty pool, a length above
// kMaxPasswordLength, invalid UTF-8) are an error; no partial result is returned.
//
// Every draw is unbiased (rejection sampling over 32-bit random words, never a plain modulo).
// The generator never changes the options it is given: one option set may be shared by many
// threads generating at once. Intermediate buffers are wiped before they are released; the
// returned passwords belong to the caller. Error texts never contain a password.
//
// Thread-safety: GeneratePasswords may run on many threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/record.h"
#include "platform/error.h"

namespace varnhold::vault {

inline constexpr std::uint32_t kDefaultPasswordLength = 16;
// Longest password, and most passwords per call: options above these are an error rather than
// a large allocation.
inline constexpr std::uint32_t kMaxPasswordLength = 1024;
inline constexpr std::uint32_t kMaxPasswordCount = 1024;

inline constexpr std::string_view kUpperChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kLowerChars = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kDigitChars = "0123456789";
inline constexpr std::string_view kSymbolChars = "!#$%&()*+,-./:;<=>?@[]^_{|}~";
inline constexpr std::string_view kExtendedSymbolChars = "\"'\\`";

// Generator options. A value-initialised set is the base of a written password spec: letters,
// digits and symbols on, extended symbols off, no counts, no disabled or explicit characters,
// lengths unset, one password.
struct PasswordOptions {
  bool Letters = true;
  bool Digits = true;
  bool Symbols = true;
  bool ExtendedSymbols = false;
  std::uint32_t UpperCount = 0;
  std::uint32_t LowerCount = 0;
  std::uint32_t DigitCount = 0;
  std::uint32_t SymbolCount = 0;
  std::uint32_t ExtendedSymbolCount = 0;
  std::string DisabledChars;  // every character here is never used
  std::string ExplicitChars;  // when not empty: the pool, in order, duplicates kept
  std::uint32_t MinLength = 0;
  std::uint32_t MaxLength = 0;
  std::uint32_t Count = 1;
  friend bool operator==(const PasswordOptions&, const PasswordOptions&) = default;
};

// `opts.Count` passwords (at least one).
Result<std::vector<std::string>> GeneratePasswords(const PasswordOptions& opts);

// One password, whatever `opts.Count` says.
Result<std::string> GeneratePassword(const PasswordOptions& opts);

}  // namespace varnhold::vault

namespace varnhold::codec {

// For debug dumps of parsed password specs.
template <>
struct Record<vault::PasswordOptions> {
  static constexpr std::string_view kTypeName = "vault.PasswordOptions";
  static constexpr auto kFields = [] {
    using O = vault::PasswordOptions;
    return std::tuple{
        F(&O::Letters, "Letters"),
        F(&O::Digits, "Digits"),
        F(&O::Symbols, "Symbols"),
        F(&O::ExtendedSymbols, "ExtendedSymbols"),
        F(&O::UpperCount, "UpperCount"),
        F(&O::LowerCount, "LowerCount"),
        F(&O::DigitCount, "DigitCount"),
        F(&O::SymbolCount, "SymbolCount"),
        F(&O::ExtendedSymbolCount, "ExtendedSymbolCount"),
        F(&O::DisabledChars, "DisabledChars"),
        F(&O::ExplicitChars, "ExplicitChars"),
        F(&O::MinLength, "MinLength"),
        F(&O::MaxLength, "MaxLength"),
        F(&O::Count, "Count"),
    };
  }();
};

}  // namespace varnhold::codec
