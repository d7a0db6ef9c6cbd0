// UTF-8 checks shared by the JSON reader and writer: strict validation (no overlong forms, no
// surrogates, nothing past U+10FFFF) and repair that replaces each invalid byte with U+FFFD.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace varnhold::codec {

bool ValidUtf8(std::string_view s);

// `s` with every byte that does not start or continue a valid sequence replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view s);

}  // namespace varnhold::codec
