// Small text helpers shared by the command line, the records and the XML reader.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

namespace varnhold::platform {

// White space as C's isspace knows it in the "C" locale.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

// `s` without leading and trailing white space.
constexpr std::string_view TrimSpace(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// True when `s` is empty or white space only.
constexpr bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace varnhold::platform
