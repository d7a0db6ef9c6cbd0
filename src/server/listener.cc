#include "server/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace varnhold::server {
namespace {

Error SysError(std::string_view what, std::string_view path, int err) {
  return Error::New(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

std::uint32_t Get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// True when something accepts connections at `addr`: then the socket file is not stale.
bool SomeoneListens(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return live;
}

}  // namespace

std::vector<std::uint8_t> ReadRequest(int fd, std::chrono::milliseconds timeout,
                                      std::size_t max_bytes, ReadFailure& why) {
  std::vector<std::uint8_t> got;
  why = ReadFailure::kNone;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t want = 9;  // marker, group count and body length of a request without checksum
  bool sized = false;
  while (got.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      why = ReadFailure::kTimeout;
      return got;
    }
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1 << 30)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) {
      why = rc == 0 ? ReadFailure::kTimeout : ReadFailure::kClosed;
      return got;
    }
    const std::size_t old = got.size();
    got.resize(want);
    ssize_t n = ::read(fd, got.data() + old, want - old);
    if (n < 0 && errno == EINTR) {
      got.resize(old);
      continue;
    }
    if (n <= 0) {
      got.resize(old);
      why = ReadFailure::kClosed;
      return got;
    }
    got.resize(old + static_cast<std::size_t>(n));
    if (!sized) {
      const std::size_t off = got[0] == 0x1b ? 5 : 0;  // optional checksum section first
      if (got.size() >= off + 9) {
        const std::uint64_t total = off + 12 + std::uint64_t{Get32(got, off + 5)};
        if (total > max_bytes) {
          why = ReadFailure::kTooLarge;
          return got;
        }
        want = static_cast<std::size_t>(total);
        sized = true;
      } else {
        want = off + 9;
      }
    }
  }
  return got;
}

Listener::Listener(ListenerOptions opts, RequestHandler handler)
    : opts_(std::move(opts)), handler_(std::move(handler)) {}

Listener::~Listener() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

Status Listener::Bind() {
  const std::string& path = opts_.socket_path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(Error::New(fmt::format("listen unix {}: invalid socket path length", path)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Fail(Error::New(fmt::format("listen unix {}: exists and is not a socket", path)));
    }
    if (SomeoneListens(addr)) {
      return Fail(Error::New(fmt::format("listen unix {}: another server is listening", path)));
    }
    if (::unlink(path.c_str()) != 0) return Fail(SysError("remove stale socket", path, errno));
  }
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return Fail(SysError("pipe for", path, errno));
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return Fail(SysError("socket", path, errno));
  // The file is created with the process umask; tighten it for the bind, then set the mode.
  mode_t old_mask = ::umask(0177);
  int rc = ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::umask(old_mask);
  if (rc != 0) return Fail(SysError("bind", path, err));
  if (::chmod(path.c_str(), opts_.socket_mode) != 0) return Fail(SysError("chmod", path, errno));
  if (::listen(listen_fd_, 128) != 0) return Fail(SysError("listen", path, errno));
  return {};
}

Status Listener::Run() {
  if (listen_fd_ < 0) return Fail(Error::New("listener: Run before Bind"));
  while (!stopping_) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return active_ < opts_.max_connections || stopping_; });
    }
    if (stopping_) break;
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) break;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // EMFILE, ECONNABORTED...: try again with the next client
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    std::thread([this, fd] {
      Serve(fd);
      ::close(fd);
      std::lock_guard lock(mu_);
      --active_;
      cv_.notify_all();
    }).detach();
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return active_ == 0; });
  ::unlink(opts_.socket_path.c_str());
  return {};
}

void Listener::Stop() {
  stopping_ = true;
  if (stop_pipe_[1] >= 0) (void)::write(stop_pipe_[1], "x", 1);
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void Listener::Serve(int fd) {
  timeval tv{static_cast<time_t>(opts_.write_timeout.count() / 1000),
             static_cast<suseconds_t>((opts_.write_timeout.count() % 1000) * 1000)};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ReadFailure why = ReadFailure::kNone;
  std::vector<std::uint8_t> request = ReadRequest(fd, opts_.read_timeout, opts_.max_request, why);
  if (why != ReadFailure::kNone) {
    if (on_failure_) on_failure_(why);
    return;  // dropped: the stream ends with no answer
  }
  std::vector<std::uint8_t> answer = handler_(request);
  (void)WriteAll(fd, answer);
}

}  // namespace varnhold::server
