/*
 * Starts the programs that the end-to-end tests drive, and talks to them. RunProc builds the
 * child's environment from the current one plus the options, then spawns the child with stdout and
 * stderr piped and stdin from /dev/null. It drains both pipes with poll until both close or the
 * deadline passes, then reaps the child. Background starts a long-running process whose output is
 * appended to a file, and keeps its pid until Stop reaps it; Stop, Signal, Running and the
 * destructor all rely on pid_ being -1 once reaped. WaitUntil, WaitForSocket and Exchange are
 * polling helpers for sockets and states the tests wait on.
 */
#include "e2e/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace varnhold::e2e {

std::string ClientBin() { return VH_CLIENT_BIN; }
std::string ServerBin() { return VH_SERVER_BIN; }
std::string SourceDir() { return VH_SOURCE_DIR; }

ProcResult RunProc(const std::vector<std::string>& argv, const ProcOptions& opts) {
  // The environment is gathered into a map, so unset_env removals happen before opts.env
  // overrides: a key in both ends up with the opts.env value. Entries without '=' are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& k : opts.unset_env) env.erase(k);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> env_strs;
  for (const auto& [k, v] : env) env_strs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argp point into the buffers of env_strs and args, so those vectors must stay alive
  // and unchanged until posix_spawn returns.
  for (auto& s : env_strs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  int rc = ::posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  // The parent then closes its write ends, even when spawning failed. Otherwise read would never
  // see end-of-file and the loop would run until the deadline.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));

  ProcResult res;
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  pollfd p[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On timeout the child is killed and reading stops; the waitpid below reaps it, so status
    // stays -1 and signal becomes SIGKILL. Output read so far is kept.
    if (left.count() <= 0) {
      res.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // EINTR just repeats the loop, and any other poll error stops reading. A poll that times out
    // leaves every revents at 0, so the next pass sees the expired deadline.
    if (::poll(p, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A retired stream has fd -1, which poll ignores. POLLHUP also sets revents, so the end of a
      // stream is seen through a read of 0.
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      // A read of 0 or an error other than EINTR retires the stream; the loop ends only when both
      // streams are retired.
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(p[i].fd);
        p[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Closes the pipes that are still open after a timeout or a poll error.
  for (auto& pf : p) {
    if (pf.fd >= 0) ::close(pf.fd);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) {
    res.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    res.signal = WTERMSIG(wstatus);
  }
  return res;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces XXXXXX in place and creates the directory
  // with mode 0700.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vh-e2e-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload makes a failed removal stay silent instead of throwing from the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // trunc replaces any existing content, and write errors are not reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace varnhold::e2e

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <thread>

namespace varnhold::e2e {

Background::Background(const std::vector<std::string>& argv, const std::string& stderr_file) {
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdout and stderr both append to the same file, created with mode 0600. The child inherits
  // this process's environment unchanged.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  // pid_ is set only after a successful spawn, so a constructor that throws leaves nothing to
  // kill.
  pid_ = pid;
}

Background::~Background() {
  if (pid_ > 0) (void)Stop(SIGKILL);
}

bool Background::Running() {
  if (pid_ <= 0) return false;
  int ws = 0;
  // waitpid with WNOHANG returns 0 while the child is still running.
  return ::waitpid(pid_, &ws, WNOHANG) == 0;
}

int Background::Stop(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int ws = 0;
  ::waitpid(pid_, &ws, 0);
  // With pid_ at -1, a later Stop returns -1 and Signal and the destructor do nothing.
  pid_ = -1;
  // A child ended by a signal gives -1, like the not-running case.
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

void Background::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // done is checked every 20 ms until the limit, then once more after it, so a state reached
  // during the last sleep still counts. With a timeout of 0 the loop is skipped and done runs
  // once.
  for (const auto limit = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < limit;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    if (done()) return true;
  }
  return done();
}

bool WaitForSocket(const std::string& path, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        struct stat st {};
        // S_ISSOCK rejects a leftover non-socket file of the same name.
        return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
      },
      timeout);
}

std::string Exchange(const std::string& path, const std::string& bytes,
                     std::chrono::milliseconds timeout, bool* closed) {
  // Reset up front, so a failed connect reports false.
  if (closed) *closed = false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path is cut to fit sun_path, and the zero-initialised last byte keeps it terminated.
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  // A single send whose result is ignored; MSG_NOSIGNAL avoids SIGPIPE when the peer has already
  // closed.
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or error ends the loop with closed still false; only a read of 0 or an error
    // marks the stream as ended.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

}  // namespace varnhold::e2e
