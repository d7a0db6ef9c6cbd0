// Escaping of outside text for log entries and dumps, so that one value stays on one line
// whatever it holds.
//
// Thread-safety: pure function.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnhold::platform {

// Appends `s` with backslashes, "\n", "\r", "\t" and other control bytes (as "\xNN") escaped;
// double quotes too when `escape_quotes` is set.
void AppendEscaped(std::string& out, std::string_view s, bool escape_quotes);

// A short, printable excerpt of outside text (an upstream's error page, say) for an error text:
// its first `max_chars` characters escaped as AppendEscaped does (quotes kept), C1 control
// characters as "\u0080".."\u009f" and each byte that is not part of well-formed UTF-8 as "\xNN"
// (one character each), then "..." when text was left out. The result is valid UTF-8 on one line.
std::string Excerpt(std::string_view text, std::size_t max_chars);

}  // namespace varnhold::platform
