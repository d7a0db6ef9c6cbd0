// Escaping of outside text for log entries and dumps, so that one value stays on one line
// whatever it holds.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace varnhold::platform {

// Appends `s` with backslashes, "\n", "\r", "\t" and other control bytes (as "\xNN") escaped;
// double quotes too when `escape_quotes` is set.
void AppendEscaped(std::string& out, std::string_view s, bool escape_quotes);

}  // namespace varnhold::platform
