/*
 * Writes the whole buffer with repeated write(2) calls, moving past each partial write until
 * nothing is left.
 */
#include "platform/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnhold::platform {

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal that interrupts before any byte is written is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::New(std::strerror(errno)));
    if (n == 0) return Fail(Error::New("write made no progress"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace varnhold::platform
