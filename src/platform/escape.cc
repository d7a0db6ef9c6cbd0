/*
 * Escapes outside text so that it stays on one line. AppendEscaped rewrites control bytes,
 * backslashes and, when asked, quotes. Excerpt cuts text to a number of UTF-8 characters and
 * escapes each one through AppendEscaped or on its own.
 */
#include "platform/escape.h"

#include <fmt/format.h>

#include "platform/strings.h"

namespace varnhold::platform {

void AppendEscaped(std::string& out, std::string_view s, bool escape_quotes) {
  for (char ch : s) {
    // The byte is taken as unsigned so that bytes from 0x80 up are not taken for controls and pass
    // through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += escape_quotes ? "\\\"" : "\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
}

std::string Excerpt(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  for (; i < text.size() && chars < max_chars; ++chars) {
    const std::size_t len = Utf8SequenceLength(text.substr(i));
    // A zero length is treated as a byte that starts no well-formed sequence; it is escaped alone
    // and counts as one character.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const std::string_view ch = text.substr(i, len);
    i += len;
    // U+0080..U+009F: C2 80..C2 9F. NEL (U+0085) among them ends a line for some readers.
    if (len == 2 && ch[0] == '\xC2' && static_cast<unsigned char>(ch[1]) < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(ch[1]));
    } else {
      AppendEscaped(out, ch, /*escape_quotes=*/false);
    }
  }
  // Text left after the limit adds "...": "abcdef" with a limit of 4 gives "abcd...".
  if (i < text.size()) out += "...";
  return out;
}

}  // namespace varnhold::platform
