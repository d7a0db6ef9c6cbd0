// Request bytes as they may appear in a log line. Minion IDs and patterns come from clients, so a
// newline in one must not start a forged log line: control characters (and the backslash, so that
// the escaped form stays unambiguous) are written as \n, \r, \t, \\ or \xNN, as are bytes that are
// not UTF-8. Long texts are cut (platform::Excerpt).
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace varnhold::server {

inline constexpr std::size_t kMaxLoggedChars = 256;

std::string ForLog(std::string_view text);

}  // namespace varnhold::server
