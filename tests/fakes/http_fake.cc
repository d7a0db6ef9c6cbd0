/*
 * Starts a Python fake as a child process, learns its port from the first line it prints, and
 * sends it one-off HTTP/1.1 requests over fresh loopback connections. Stop closes the child's
 * stdin, then signals and reaps it; it serves both the destructor and a failed start. Control and
 * ControlIfFound wrap Exchange, which writes the request, reads until the fake closes and splits
 * status from body. SilentListener and RefusedPort give ports that never answer or that refuse.
 */
#include "fakes/http_fake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

// Passed to posix_spawnp so the fake inherits this process's environment.
extern char** environ;

namespace varnhold::fakes {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Throw(const std::string& what) {
  throw std::runtime_error("fakes.HttpFake: " + what);
}

[[noreturn]] void ThrowStatus(std::string_view method, std::string_view path, int status,
                              const std::string& body) {
  Throw(std::string(method) + " " + std::string(path) + ": status " + std::to_string(status) +
        ": " + body);
}

// The 10 s socket time-outs turn a fake that stops answering into a failed recv, reported by
// Exchange as a time-out, rather than a hang.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Throw(std::string("socket: ") + std::strerror(errno));
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    Throw("connect to port " + std::to_string(port) + ": " + std::strerror(e));
  }
  return fd;
}

// A loopback socket bound to an ephemeral port; its port in `*port`.
int BindEphemeral(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Throw(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0, left by zeroing addr, lets the kernel choose; getsockname reads the choice back.
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    Throw(std::string("bind: ") + std::strerror(e));
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

std::string UrlOf(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

// argp points into argv's strings, which stay alive through the spawn.
HttpFake::HttpFake(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3",
                                   std::string(VH_SOURCE_DIR) + "/tests/fakes/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);

  // Both pipes are close-on-exec on our side, so later children never hold the fake's stdin
  // open and the fake sees end-of-file as soon as this object lets go of it.
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) Throw(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    Throw(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "python3", &fa, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  if (rc != 0) {
    ::close(stdin_fd_);
    ::close(stdout_fd_);
    Throw("spawn python3: " + std::string(std::strerror(rc)));
  }
  pid_ = pid;

  // A hang guard only: the fake Vault makes its CA with the openssl tool before it listens,
  // which a loaded machine can stretch to many seconds.
  std::string line;
  // A poll time-out, or a deadline already past, means no PORT line; a readable pipe yielding no
  // bytes means the child is gone.
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{stdout_fd_, POLLIN, 0};
    int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (n < 0 && errno == EINTR) continue;
    char buf[256];
    ssize_t got = n > 0 ? ::read(stdout_fd_, buf, sizeof buf) : 0;
    if (got <= 0) {
      Stop();
      Throw(script + (n == 0 ? ": no PORT line within 90 s" : ": exited before listening"));
    }
    line.append(buf, static_cast<std::size_t>(got));
  }
  // The line must begin "PORT " with a number above zero after it; bytes after the newline are
  // ignored.
  if (line.rfind("PORT ", 0) != 0 || (port_ = std::atoi(line.c_str() + 5)) <= 0) {
    Stop();
    Throw(script + ": unexpected first line: " + line.substr(0, line.find('\n')));
  }
}

HttpFake::~HttpFake() { Stop(); }

// Resetting each descriptor and the pid to -1 makes a second call do nothing. After SIGTERM the
// child is polled every 10 ms for 5 s, then killed and reaped with a blocking wait.
void HttpFake::Stop() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
}

std::string HttpFake::base_url() const { return UrlOf(port_); }

std::string HttpFake::Control(std::string_view method, std::string_view path,
                              std::string_view json_body) const {
  auto [status, body] = Exchange(method, path, json_body);
  if (status >= 400) ThrowStatus(method, path, status, body);
  return body;
}

std::optional<std::string> HttpFake::ControlIfFound(std::string_view method,
                                                    std::string_view path) const {
  // 404 is tested before the 400-and-above throw, so it alone becomes nullopt.
  auto [status, body] = Exchange(method, path, {});
  if (status == 404) return std::nullopt;
  if (status >= 400) ThrowStatus(method, path, status, body);
  return body;
}

std::pair<int, std::string> HttpFake::Exchange(std::string_view method, std::string_view path,
                                               std::string_view json_body) const {
  std::string req;
  req.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // Connection: close makes the fake end the stream after replying, which is how the read loop
  // knows the response is complete.
  req += "Content-Type: application/json\r\nConnection: close\r\n";
  req += "Content-Length: " + std::to_string(json_body.size()) + "\r\n\r\n";
  req.append(json_body);

  int fd = ConnectLoopback(port_);
  std::string resp;
  bool ok = true;
  for (std::size_t off = 0; ok && off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    // EINTR retries; a send returning 0 counts as failure.
    ok = n > 0 || (n < 0 && errno == EINTR);
    if (n > 0) off += static_cast<std::size_t>(n);
  }
  char buf[65536];
  while (ok) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) resp.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::string what = std::string(method) + " " + std::string(path);
  if (!ok) Throw(what + ": transport failure or time-out");
  auto head_end = resp.find("\r\n\r\n");
  if (resp.rfind("HTTP/1.", 0) != 0 || resp.size() < 12 || head_end == std::string::npos) {
    Throw(what + ": malformed response");
  }
  // Status digits start at index 9, so "HTTP/1.1 404 Not Found" gives 404, and the 12-byte minimum
  // ensures they are present. The body is everything after the blank line, with no Content-Length
  // or chunk decoding.
  return {std::atoi(resp.c_str() + 9), resp.substr(head_end + 4)};
}

// Never accepts, so the kernel completes up to 64 connections but nothing is ever read or sent.
SilentListener::SilentListener() {
  fd_ = BindEphemeral(&port_);
  if (::listen(fd_, 64) != 0) {
    ::close(fd_);
    Throw(std::string("listen: ") + std::strerror(errno));
  }
}

SilentListener::~SilentListener() { ::close(fd_); }

std::string SilentListener::base_url() const { return UrlOf(port_); }

// The port is bound and closed at once, so nothing listens there afterwards.
int RefusedPort() {
  int port = 0;
  ::close(BindEphemeral(&port));
  return port;
}

}  // namespace varnhold::fakes
