// Writing a whole buffer to a file descriptor: the one loop that retries interrupted and short
// writes, for every writer of the program (results, encoders that stream, log sinks).
//
// Thread-safety: reentrant; concurrent writers to one descriptor interleave as write(2) does.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace varnhold::platform {

// Writes all of `bytes` to `fd`. Errors: the failing write's errno text ("No space left on
// device"), or "write made no progress" when write(2) returns 0 for a non-empty buffer.
Status WriteAll(int fd, std::string_view bytes);

}  // namespace varnhold::platform
