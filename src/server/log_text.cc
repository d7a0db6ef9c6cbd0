#include "server/log_text.h"

#include "platform/escape.h"

namespace varnhold::server {

std::string ForLog(std::string_view text) {
  const bool cut = text.size() > kMaxLoggedBytes;
  if (cut) text = text.substr(0, kMaxLoggedBytes);
  std::string out;
  out.reserve(text.size());
  platform::AppendEscaped(out, text, /*escape_quotes=*/false);
  if (cut) out += "...";
  return out;
}

}  // namespace varnhold::server
