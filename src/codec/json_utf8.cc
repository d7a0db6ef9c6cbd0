#include "codec/json_utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace varnhold::codec {

namespace {

// Length of the valid sequence at s[i], or 0 when the byte there cannot start one
// (Unicode table 3-7: well-formed byte sequences).
std::size_t SequenceLength(const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char c = s[i];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k, unsigned char lo, unsigned char hi) {
    return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) {
    return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// Index of the first byte at or after `i` that is not ASCII, or n. Thirty-two bytes at a time
// while they last (answers are mostly ASCII: keys, PEM blocks), then eight, then one.
std::size_t SkipAscii(const unsigned char* s, std::size_t i, std::size_t n) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (i + 32 <= n) {
    std::uint64_t w[4];
    std::memcpy(w, s + i, 32);
    if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) break;
    i += 32;
  }
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    if ((w & kHigh) != 0) break;
    i += 8;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

}  // namespace

bool ValidUtf8(std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const std::size_t n = sv.size();
  std::size_t i = 0;
  while ((i = SkipAscii(s, i, n)) < n) {
    const std::size_t len = SequenceLength(s, i, n);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const std::size_t n = sv.size();
  std::string out;
  out.reserve(n + 8);
  std::size_t i = 0;
  while (i < n) {
    const std::size_t ascii_end = SkipAscii(s, i, n);
    out.append(sv.data() + i, ascii_end - i);
    i = ascii_end;
    if (i >= n) break;
    const std::size_t len = SequenceLength(s, i, n);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(sv.data() + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace varnhold::codec
