// Test helper: bytes from readable hex ("01 1b ff", blanks ignored) and back.
//
// Thread-safety: pure functions.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace varnhold::socketmsg::testing {

// Skips every character that is not a hex digit and pairs the rest, high digit first. An odd last
// digit is dropped, so "0a 1" gives the single byte 0x0a.
inline std::string Hex(std::string_view text) {
  std::string out;
  int hi = -1;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) continue;
    const int d = std::isdigit(static_cast<unsigned char>(c)) != 0
                      ? c - '0'
                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<char>(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

// Two lowercase digits per byte, separated by single spaces: the form the tests' expected hex
// strings are written in.
inline std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace varnhold::socketmsg::testing
