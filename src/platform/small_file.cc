/*
 * Reads a whole small file through one descriptor: open without blocking, check on that descriptor
 * that it is a regular file within the cap, then read into a buffer sized by that check. Mode and
 * owners come from the same fstat, so they describe the file actually read.
 */
#include "platform/small_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnhold::platform {

Result<SmallFile> ReadSmallFile(const std::string& path, SmallFileOptions opts) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, for ever.
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (opts.follow_links ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0)
    return Fail(Error::New(fmt::format("cannot open '{}': {}", path, std::strerror(errno))));
  // Closes the descriptor on every return below, error or success.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(Error::New(fmt::format("{}: not a regular file", path)));
  }
  // Checked before allocating: with cap 65536, a 70000-byte file fails here.
  if (static_cast<std::uint64_t>(st.st_size) > opts.cap) {
    return Fail(Error::New(fmt::format("{}: larger than {} bytes", path, opts.cap)));
  }
  SmallFile out{.text = std::string(static_cast<std::size_t>(st.st_size), '\0'),
                .mode = st.st_mode,
                .uid = st.st_uid,
                .gid = st.st_gid};
  std::size_t done = 0;
  // Reads no more than the size fstat saw, so a file growing meanwhile adds nothing past it.
  while (done < out.text.size()) {
    const ssize_t n = ::read(fd, out.text.data() + done, out.text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::New(fmt::format("read {}: {}", path, std::strerror(errno))));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Shortens the text when the file shrank after fstat and read hit its end early.
  out.text.resize(done);
  return out;
}

}  // namespace varnhold::platform
