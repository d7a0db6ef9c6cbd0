// Minion-ID matching for roster searches: "literal" (the ID itself), "glob" ("*" any run of
// characters, dots included; "?" one character; "[...]" a class) and "regex" (RE2 syntax,
// unanchored: it matches anywhere in the ID unless the pattern anchors itself).
//
// Matching runs only against the known IDs a source lists, so a pattern never names a file.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace varnhold::server {

// The IDs of `ids` (kept in their order) that `pattern` matches by `method`. Fails for an
// unknown method or an invalid regular expression.
Result<std::vector<std::string>> MatchIDs(const std::vector<std::string>& ids,
                                          std::string_view method, std::string_view pattern);

}  // namespace varnhold::server
