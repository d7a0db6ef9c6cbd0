// Path canonicaliser: expands a leading "~" (the current user's home) or "~name" (that user's
// home), makes the path absolute against the working directory and cleans it lexically: repeated
// slashes collapse, "." elements go, ".." removes the element before it (never above "/").
// Symbolic links are not resolved and the path need not exist. A name beginning with "@" is an
// ordinary relative name here; abstract socket names are the socket client's business.
//
// Thread-safety: safe to call from several threads (reentrant password-database lookups).
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace varnhold::platform {

// Fails with "empty path" for "", and with a clear error for an unknown "~name".
Result<std::string> CanonicalPath(std::string_view path);

// The lexical clean step alone; "" cleans to ".".
std::string CleanPath(std::string_view path);

}  // namespace varnhold::platform
