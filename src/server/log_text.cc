#include <fmt/format.h>

#include "server/log_text.h"

namespace varnhold::server {

std::string ForLog(std::string_view text) {
  const bool cut = text.size() > kMaxLoggedBytes;
  if (cut) text = text.substr(0, kMaxLoggedBytes);
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace varnhold::server
