/*
 * Passes text through platform::Excerpt, capped at kMaxLoggedChars, for log lines.
 */
#include "server/log_text.h"

#include "platform/escape.h"

namespace varnhold::server {

std::string ForLog(std::string_view text) { return platform::Excerpt(text, kMaxLoggedChars); }

}  // namespace varnhold::server
