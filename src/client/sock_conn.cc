#include "client/sock_conn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/memory.h"
#include "socketmsg/response.h"

namespace varnhold::client {
namespace {

constexpr std::size_t kChunk = 256 * 1024;
// From this size on, the memory for the answer and its decoding is asked for in huge pages.
constexpr std::size_t kLargeAnswer = std::size_t{8} << 20;
// The heap made resident at once for a smaller answer, per byte of it.
constexpr std::size_t kSmallAnswerHeap = 8;

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error::New(fmt::format("{} unix {}: {}", op, path, std::strerror(err)));
}

// Fills `addr` for `path`; a leading "@" names the abstract namespace (first byte NUL).
Result<socklen_t> FillAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty()) return Fail(Error::New("dial unix: empty socket path"));
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(Error::New(fmt::format("dial unix {}: socket path too long ({} bytes, at most {})",
                                       path, path.size(), sizeof addr.sun_path - 1)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  std::size_t len = offsetof(sockaddr_un, sun_path) + path.size();
  if (path[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract names are not NUL-terminated
  } else {
    len += 1;
  }
  return static_cast<socklen_t>(len);
}

int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

}  // namespace

sockConn::~sockConn() { (void)close(); }

Status sockConn::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(SysError("close", path_, errno));
  return {};
}

Status sockConn::connect() {
  (void)close();
  sockaddr_un addr;
  auto len = FillAddr(path_, addr);
  if (!len) return Fail(len.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("dial", path_, errno));
  if (timeout_.count() > 0) {
    // On Unix sockets a blocking connect waits on the send timeout when the backlog is full.
    timeval tv{static_cast<time_t>(timeout_.count()), 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), *len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS) {
      return Fail(Error::New(
          fmt::format("dial unix {}: connect: timed out after {}s", path_, timeout_.count())));
    }
    return Fail(Error::New(fmt::format("dial unix {}: connect: {}", path_, std::strerror(err))));
  }
  fd_ = fd;
  return {};
}

Status sockConn::send(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) {
    if (auto st = connect(); !st) return st;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL: a server that went away is an error, not a SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Fail(
            Error::New(fmt::format("write unix {}: timed out after {}s", path_, timeout_.count())));
      }
      return Fail(SysError("write", path_, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status sockConn::recv(std::string& buffer) {
  if (fd_ < 0) {
    if (auto st = connect(); !st) return st;
  }
  const bool bounded = timeout_.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  const std::size_t base = buffer.size();  // what the caller's buffer held before
  std::size_t expected = 0;                // where the announced answer ends in the buffer
  char spill[4096];
  for (;;) {
    if (bounded) {
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, MillisLeft(deadline));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("read", path_, errno));
      }
      if (rc == 0) {
        return Fail(Error::New(fmt::format(
            "read unix {}: timed out after {}s waiting for the server", path_, timeout_.count())));
      }
    }
    const std::size_t old = buffer.size();
    if (old >= max_response_) {
      return Fail(Error::New(
          fmt::format("read unix {}: the server's answer exceeds {} bytes", path_, max_response_)));
    }
    // A response announces its length at offset 11. Once that is known, the rest is read
    // straight into the buffer's tail, reserved once (no copy on growth); reads beyond it (the
    // end of the stream, or padding) go through a small spill area. Zero-filling a large
    // tail that never receives data would cost a page fault per 4 KiB.
    if (expected == 0 && old - base >= socketmsg::kResponseHeadSize) {
      const auto head = std::string_view(buffer).substr(base, socketmsg::kResponseHeadSize);
      expected = base + static_cast<std::size_t>(socketmsg::AnnouncedResponseSize(head));
    }
    const std::size_t cap = max_response_ - old;
    ssize_t n = 0;
    if (old < expected) {
      if (buffer.capacity() < expected) {
        // The announcement is only a hint from the peer, so the reservation is capped; it is
        // address space, and pages are touched only as data arrives. The cap covers rosters of
        // a large site in one reservation: growing past it later copies the whole buffer into
        // a block twice its size, and leaves the heap prepared below for the records too small.
        const std::size_t sane = std::max<std::size_t>(std::size_t{256} << 20, 4 * old);
        const std::size_t want = std::min({expected, max_response_, sane});
        if (want > buffer.capacity()) {
          // Reading, decoding and writing a smaller answer take about eight times its size in
          // small blocks, this buffer first.
          if (want < kLargeAnswer) platform::PopulateHeap(kSmallAnswerHeap * want);
          buffer.reserve(want);
          if (want >= kLargeAnswer) {
            // A large answer becomes roughly twice its size in decoded records.
            platform::AdviseHugePages(buffer.data(), buffer.capacity());
            platform::PrepareHeapForLargeWork(3 * want);
          }
        }
      }
      const std::size_t room = std::min({expected - old, kChunk, cap});
      buffer.resize(old + room);
      n = ::read(fd_, buffer.data() + old, room);
      buffer.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    } else {
      n = ::read(fd_, spill, std::min(sizeof spill, cap));
      if (n > 0) buffer.append(spill, static_cast<std::size_t>(n));
    }
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path_, errno));
    }
  }
}

}  // namespace varnhold::client
