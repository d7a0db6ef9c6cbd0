/*
 * Builds the log sinks: a journal sink that speaks the native datagram protocol, a syslog sink
 * that writes local syslog lines over a datagram or stream socket, a descriptor sink that writes
 * FormatLine output, and a sink that drops everything. NewDefaultSink tries these destinations in
 * turn and returns the first that connects or opens, falling back to standard error. Fd owns each
 * descriptor a sink holds and closes it when the sink is destroyed. Write results are ignored, so
 * a failed log write never reaches the caller.
 */
#include "platform/log_sinks.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/write_all.h"

namespace varnhold::platform {
namespace {


class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A Unix socket of `type` connected to `path`; an invalid Fd when that fails.
Fd ConnectUnix(const std::string& path, int type) {
  sockaddr_un addr{};
  // addr is zeroed, so a path shorter than sun_path keeps a terminating NUL. Empty paths and paths
  // that would fill sun_path are refused.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return Fd();
  Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fd();
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return Fd();
  return fd;
}

// These are the standard syslog severities. The return after the switch covers values outside the
// enum.
int SyslogSeverity(Level level) {
  switch (level) {
    case Level::kDebug:
      return 7;
    case Level::kInfo:
      return 6;
    case Level::kWarning:
      return 4;
    case Level::kError:
      return 3;
  }
  return 6;
}

std::string PrefixedMessage(const LogEntry& e) {
  std::string out(e.prefix);
  // A space is added only when a nonempty prefix lacks one, so prefix "app" and info message "hi"
  // give "app [INFO] hi".
  if (!out.empty() && out.back() != ' ') out += ' ';
  out += '[';
  out += LevelName(e.level);
  out += "] ";
  out += e.message;
  return out;
}

const char* ProgramName() { return program_invocation_short_name; }

class JournalSink final : public Sink {
 public:
  explicit JournalSink(Fd fd) : fd_(std::move(fd)) {}

  void Write(const LogEntry& e) override {
    std::string payload;
    Field(payload, "MESSAGE", PrefixedMessage(e));
    Field(payload, "PRIORITY", std::to_string(SyslogSeverity(e.level)));
    Field(payload, "CODE_FILE", e.loc.file_name());
    Field(payload, "CODE_LINE", std::to_string(e.loc.line()));
    Field(payload, "CODE_FUNC", e.loc.function_name());
    Field(payload, "SYSLOG_IDENTIFIER", ProgramName());
    // Each entry is one datagram. Only EMSGSIZE or ENOBUFS falls back to the memory file; any
    // other send error drops the entry.
    if (::send(fd_.get(), payload.data(), payload.size(), MSG_NOSIGNAL) >= 0) return;
    if (errno == EMSGSIZE || errno == ENOBUFS) SendViaMemfd(payload);
  }
  std::string Describe() const override { return "journal"; }

 private:
  // KEY=value, or the binary form (KEY, newline, 64-bit little-endian length, bytes) when the
  // value holds a newline.
  static void Field(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    if (value.find('\n') == std::string_view::npos) {
      out += '=';
      out += value;
    } else {
      out += '\n';
      std::uint64_t n = value.size();
      // The length is written least significant byte first, so a 5-byte value gives 05 followed by
      // seven zero bytes.
      for (int i = 0; i < 8; ++i) out += static_cast<char>(n >> (8 * i) & 0xff);
      out += value;
    }
    out += '\n';
  }

  // Entries larger than a datagram travel in a sealed memory file passed along the socket.
  void SendViaMemfd(std::string_view payload) {
    Fd mem(::memfd_create("varnhold-journal", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (mem.get() < 0) return;
    (void)WriteAll(mem.get(), payload);  // logging never fails a run
    // Sealing fixes the contents before the descriptor is handed over. If sealing fails, nothing
    // is sent.
    if (::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
        0) {
      return;
    }
    int memfd = mem.get();
    // The message carries no data bytes, only the descriptor as SCM_RIGHTS ancillary data. The
    // buffer is aligned for cmsghdr as CMSG_FIRSTHDR expects.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &memfd, sizeof(int));
    (void)::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
  }

  Fd fd_;
};

class SyslogSink final : public Sink {
 public:
  SyslogSink(Fd fd, bool stream, std::string path)
      : fd_(std::move(fd)), stream_(stream), path_(std::move(path)) {}

  void Write(const LogEntry& e) override {
    std::time_t t = std::chrono::system_clock::to_time_t(e.time);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &tm);
    // A local syslog line: facility user (8) plus severity.
    std::string line = fmt::format("<{}>{} {}[{}]: {}", 8 + SyslogSeverity(e.level), stamp,
                                   ProgramName(), ::getpid(), PrefixedMessage(e));
    // A warning gets priority 8 + 4 = 12, written "<12>". The cut to kMaxLine happens before the
    // stream newline is added.
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    if (stream_) {
      // Stream sockets keep no message boundaries, so each line there ends with a newline.
      // Datagrams are sent without one.
      if (line.back() != '\n') line += '\n';
      (void)WriteAll(fd_.get(), line);
    } else {
      (void)::send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL);
    }
  }
  std::string Describe() const override { return "syslog " + path_; }

 private:
  // Keeps each entry within what a local syslog datagram reliably carries.
  static constexpr std::size_t kMaxLine = 64 * 1024;
  Fd fd_;
  bool stream_;
  std::string path_;
};

class FdSink final : public Sink {
 public:
  // owned holds the descriptor only when this sink opened it. For standard error, owned is empty,
  // so fd is written to but never closed.
  FdSink(Fd owned, int fd, int flags, std::string what)
      : owned_(std::move(owned)), fd_(fd), flags_(flags), what_(std::move(what)) {}
  void Write(const LogEntry& e) override { (void)WriteAll(fd_, FormatLine(e, flags_)); }
  std::string Describe() const override { return what_; }

 private:
  Fd owned_;
  int fd_;
  int flags_;
  std::string what_;
};

class NullSink final : public Sink {
 public:
  void Write(const LogEntry&) override {}
  std::string Describe() const override { return "null"; }
  // Lets MultiLogger::Enabled report false, and so skip formatting, when every registered sink is
  // of this kind.
  bool DiscardsAll() const override { return true; }
};

Fd OpenAppend(const std::string& path) {
  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  // Only a missing folder is created and limited to 0700; an existing folder keeps its mode. An
  // open failure below yields an invalid Fd.
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fd();
    ::chmod(dir.c_str(), 0700);
  }
  return Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

}  // namespace

// Lays out the prefix (unless kLogMsgPrefix is set), then date, time and file:line, then "[LEVEL]
// message", adding a newline when missing. With flags 3 and prefix "app: " the result is "app:
// 2009/01/23 01:23:23 [INFO] hi".
std::string FormatLine(const LogEntry& e, int flags) {
  std::string out;
  if ((flags & kLogMsgPrefix) == 0) out += e.prefix;
  if ((flags & (kLogDate | kLogTime | kLogMicroseconds)) != 0) {
    auto since = e.time.time_since_epoch();
    std::time_t t = std::chrono::system_clock::to_time_t(e.time);
    std::tm tm{};
    if ((flags & kLogUTC) != 0) {
      gmtime_r(&t, &tm);
    } else {
      localtime_r(&t, &tm);
    }
    if ((flags & kLogDate) != 0) {
      out += fmt::format("{:04}/{:02}/{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    }
    // kLogMicroseconds alone still prints hours, minutes and seconds before the fraction.
    if ((flags & (kLogTime | kLogMicroseconds)) != 0) {
      out += fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
      if ((flags & kLogMicroseconds) != 0) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count() % 1000000;
        // Times before the epoch give a negative remainder, and adding 1000000 brings it into
        // 0..999999.
        out += fmt::format(".{:06}", us < 0 ? us + 1000000 : us);
      }
      out += ' ';
    }
  }
  if ((flags & (kLogShortFile | kLogLongFile)) != 0) {
    std::string_view file = e.loc.file_name();
    if ((flags & kLogShortFile) != 0) {
      auto slash = file.rfind('/');
      if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    }
    out += fmt::format("{}:{}: ", file, e.loc.line());
  }
  if ((flags & kLogMsgPrefix) != 0) {
    out += PrefixedMessage(e);
  } else {
    // The prefix was already written at the line start, so it is blanked here to avoid printing it
    // twice.
    LogEntry no_prefix = e;
    no_prefix.prefix = {};
    out += PrefixedMessage(no_prefix);
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

Result<std::unique_ptr<Sink>> NewDefaultSink(const DefaultSinkOptions& opts) {
  // Connection failures are not reported. Each destination that fails simply passes control to the
  // next one.
  if (Fd fd = ConnectUnix(opts.journal_socket, SOCK_DGRAM); fd.get() >= 0) {
    return std::make_unique<JournalSink>(std::move(fd));
  }
  std::error_code ec;
  if (!opts.syslog_socket.empty() && std::filesystem::exists(opts.syslog_socket, ec)) {
    if (Fd fd = ConnectUnix(opts.syslog_socket, SOCK_DGRAM); fd.get() >= 0) {
      return std::make_unique<SyslogSink>(std::move(fd), false, opts.syslog_socket);
    }
    if (Fd fd = ConnectUnix(opts.syslog_socket, SOCK_STREAM); fd.get() >= 0) {
      return std::make_unique<SyslogSink>(std::move(fd), true, opts.syslog_socket);
    }
  }
  for (const auto& path : opts.candidates) {
    if (Fd fd = OpenAppend(path); fd.get() >= 0) {
      // The raw number is read before the move, after which fd holds -1.
      int raw = fd.get();
      return std::make_unique<FdSink>(std::move(fd), raw, opts.flags, "file " + path);
    }
  }
  return std::make_unique<FdSink>(Fd(), opts.stderr_fd, opts.flags, "stderr");
}

bool IsJournalStream(int fd) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  char rest = 0;
  // "%c" matches only when text trails the inode, which makes the count 3. A count of exactly 2
  // means the value is precisely "<device>:<inode>".
  if (std::sscanf(env, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

std::unique_ptr<Sink> NewNullSink() { return std::make_unique<NullSink>(); }

}  // namespace varnhold::platform
