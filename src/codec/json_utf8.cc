#include "codec/json_utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/strings.h"

namespace varnhold::codec {

namespace {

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
    const std::size_t len = platform::Utf8SequenceLength(sv.substr(i));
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
    const std::size_t len = platform::Utf8SequenceLength(sv.substr(i));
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
