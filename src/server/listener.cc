#include "server/listener.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "metrics/metrics.h"

namespace varnhold::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kListenKey = 0;
constexpr std::uint64_t kWakeKey = 1;
constexpr std::uint64_t kFirstConnKey = 2;
constexpr std::size_t kAcceptBatch = 16;
constexpr std::chrono::milliseconds kAcceptBackoff{100};

Error SysError(std::string_view what, std::string_view path, int err) {
  return Error::New(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

// Answers that other threads hand to one worker, and the eventfd that wakes it. It outlives the
// worker: a fetch thread may answer after the worker has gone, and the answer is then dropped.
struct Inbox {
  int event_fd = -1;
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, AnswerBytes>> answers;
  bool closed = false;

  ~Inbox() {
    if (event_fd >= 0) ::close(event_fd);
  }
  void Wake() const {
    const std::uint64_t one = 1;
    (void)!::write(event_fd, &one, sizeof one);
  }
  void Post(std::uint64_t key, AnswerBytes answer) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      answers.emplace_back(key, std::move(answer));
    }
    Wake();
  }
};

// One request's reply: the first answer counts. An answer given while the worker is still
// inside the handler goes straight to it; a later one through the inbox. A reply dropped without
// an answer ends the stream.
struct ReplyState;
struct InlineSlot {
  const ReplyState* state = nullptr;
  AnswerBytes answer;
  bool answered = false;
};
thread_local InlineSlot* tl_inline = nullptr;

struct ReplyState {
  std::shared_ptr<Inbox> inbox;
  std::uint64_t key = 0;
  std::atomic<bool> done{false};

  ReplyState(std::shared_ptr<Inbox> in, std::uint64_t k) : inbox(std::move(in)), key(k) {}
  ~ReplyState() {
    if (!done.exchange(true)) Send(nullptr);
  }
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;

  void Deliver(AnswerBytes answer) {
    if (!done.exchange(true)) Send(std::move(answer));
  }

 private:
  void Send(AnswerBytes answer) {
    if (tl_inline != nullptr && tl_inline->state == this) {
      tl_inline->answer = std::move(answer);
      tl_inline->answered = true;
      return;
    }
    inbox->Post(key, std::move(answer));
  }
};

}  // namespace

std::size_t RequestWant(std::span<const std::uint8_t> got, std::size_t max_bytes, bool& too_large) {
  too_large = false;
  if (got.empty()) return 9;                       // marker, group count and body length
  const std::size_t off = got[0] == 0x1b ? 5 : 0;  // optional checksum section first
  if (got.size() < off + 9) return off + 9;
  const std::uint64_t total = off + 12 + std::uint64_t{Get32(got, off + 5)};
  if (total > max_bytes) {
    too_large = true;
    return got.size();
  }
  return static_cast<std::size_t>(total);
}

class Listener::Worker {
 public:
  Worker(Listener* owner, std::size_t cap) : owner_(owner), cap_(cap) {}
  ~Worker() {
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  Status Init() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return Fail(SysError("epoll for", owner_->opts_.socket_path, errno));
    inbox_->event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inbox_->event_fd < 0)
      return Fail(SysError("eventfd for", owner_->opts_.socket_path, errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, inbox_->event_fd, &ev) != 0) {
      return Fail(SysError("epoll for", owner_->opts_.socket_path, errno));
    }
    return {};
  }

  void Wake() { inbox_->Wake(); }

  // The event loop; returns when stopping and every connection is done. Nothing escapes it.
  void Loop() {
    while (!(stopping_ && conns_.empty())) {
      try {
        Turn();
      } catch (const std::exception& e) {
        Report(fmt::format("worker: {}", e.what()));
      } catch (...) {
        Report("worker: unknown exception");
      }
    }
    std::lock_guard lock(inbox_->mu);
    inbox_->closed = true;
    inbox_->answers.clear();
  }

  std::thread thread;

 private:
  enum class Phase : std::uint8_t { kReading, kWaiting, kWriting };
  struct Conn {
    int fd = -1;
    Phase phase = Phase::kReading;
    std::vector<std::uint8_t> in;
    AnswerBytes out;
    std::size_t sent = 0;
    Clock::time_point deadline = Clock::time_point::max();
    std::uint32_t events = 0;  // what epoll watches for it; 0 when not registered
    bool registered = false;
    bool admitted = true;
    PeerCred peer;
    metrics::Held open{metrics::Held::What::kConnection};
  };

  void Report(std::string_view what) const {
    if (owner_->events_.failed) owner_->events_.failed(what);
  }

  void Turn() {
    if (owner_->stopping_ && !stopping_) BeginStop();
    Rearm();
    const auto now = Clock::now();
    int timeout = -1;
    Clock::time_point next = next_check_;
    if (!armed_ && !stopping_ && backoff_until_ > now) next = std::min(next, backoff_until_);
    if (next != Clock::time_point::max()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
    }
    epoll_event evs[64];
    int n = ::epoll_wait(epoll_fd_, evs, 64, timeout);
    if (n < 0 && errno != EINTR) Report(fmt::format("epoll_wait: {}", std::strerror(errno)));
    const metrics::Held busy(metrics::Held::What::kWorker);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t key = evs[i].data.u64;
      if (key == kListenKey) {
        AcceptSome();
      } else if (key == kWakeKey) {
        TakeInbox();
      } else {
        OnReady(key, evs[i].events);
      }
    }
    if (owner_->stopping_ && !stopping_) BeginStop();
    Expire();
  }

  void AcceptSome() {
    for (std::size_t i = 0; i < kAcceptBatch && !stopping_; ++i) {
      if (conns_.size() >= cap_) {
        Disarm();
        return;
      }
      int fd = ::accept4(owner_->listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        // Out of descriptors or memory: leave the clients in the backlog for a while instead of
        // spinning on an accept that keeps failing.
        Report(fmt::format("accept: {}; pausing for {} ms", std::strerror(err),
                           kAcceptBackoff.count()));
        Disarm();
        backoff_until_ = Clock::now() + kAcceptBackoff;
        return;
      }
      Conn c;
      c.fd = fd;
      try {
        auto policy = owner_->Access();
        if (!policy->Open()) {
          auto peer = ReadPeerCred(fd, !policy->groups.empty());
          c.admitted = peer && policy->Admits(*peer);
          if (peer) c.peer = std::move(*peer);
        }
        c.deadline = Clock::now() + owner_->opts_.read_timeout;
        const std::uint64_t key = next_key_++;
        if (!Advance(key, c)) Keep(key, std::move(c));
      } catch (...) {
        if (c.fd >= 0) ::close(c.fd);
        throw;
      }
    }
  }

  // Moves `c` on as far as it goes without waiting; true when it is finished (and closed).
  bool Advance(std::uint64_t key, Conn& c) {
    if (c.phase == Phase::kReading) {
      switch (ReadMore(c)) {
        case ReadFailure::kNone:
          break;
        case ReadFailure::kTimeout:  // not complete yet: wait for more
          return false;
        case ReadFailure::kTooLarge:
          return Drop(c, ReadFailure::kTooLarge);
        case ReadFailure::kClosed:
          return Drop(c, ReadFailure::kClosed);
      }
      Dispatch(key, c);
    }
    if (c.phase == Phase::kWaiting) return false;
    return WriteMore(c);
  }

  // kNone: the whole request is in; kTimeout here means "would block".
  ReadFailure ReadMore(Conn& c) const {
    const std::size_t max = owner_->opts_.max_request;
    for (;;) {
      bool too_large = false;
      std::size_t want = RequestWant(c.in, max, too_large);
      if (too_large) return ReadFailure::kTooLarge;
      if (c.in.size() >= want) {
        c.in.resize(want);
        return ReadFailure::kNone;
      }
      const std::size_t old = c.in.size();
      // Read generously: a whole small request usually arrives in one call.
      const std::size_t chunk = std::min(std::max<std::size_t>(want - old, 512), max - old);
      c.in.resize(old + chunk);
      ssize_t n = ::read(c.fd, c.in.data() + old, chunk);
      const int err = errno;
      c.in.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n > 0) continue;
      if (n == 0) return ReadFailure::kClosed;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return ReadFailure::kTimeout;
      return ReadFailure::kClosed;
    }
  }

  void Dispatch(std::uint64_t key, Conn& c) {
    if (!c.admitted) {
      if (owner_->events_.refused) owner_->events_.refused(c.peer);
      StartWriting(c, owner_->refused_answer_);
      return;
    }
    c.phase = Phase::kWaiting;
    c.deadline = stopping_ ? stop_deadline_ : Clock::time_point::max();
    InlineSlot slot;
    auto state = std::make_shared<ReplyState>(inbox_, key);
    slot.state = state.get();
    tl_inline = &slot;
    try {
      owner_->handler_(c.in,
                       [state = std::move(state)](AnswerBytes a) { state->Deliver(std::move(a)); });
    } catch (const std::exception& e) {
      Report(fmt::format("handler: {}", e.what()));
      // The unwinding dropped the reply, which answered "nothing": say what happened instead.
      if (!slot.answered || slot.answer == nullptr) {
        slot.answer = owner_->internal_answer_;
        slot.answered = true;
      }
    }
    tl_inline = nullptr;
    c.in = {};
    if (slot.answered) StartWriting(c, std::move(slot.answer));
  }

  void StartWriting(Conn& c, AnswerBytes answer) {
    c.phase = Phase::kWriting;
    c.out = std::move(answer);
    c.sent = 0;
    // The whole answer, however the client paces its reads, gets one deadline.
    auto until = Clock::now() + owner_->opts_.write_timeout;
    c.deadline = stopping_ ? std::min(until, stop_deadline_) : until;
  }

  // True when done (written or failed): the connection is closed.
  bool WriteMore(Conn& c) {
    const std::string empty;
    const std::string& bytes = c.out ? *c.out : empty;
    while (c.sent < bytes.size()) {
      ssize_t n =
          ::send(c.fd, bytes.data() + c.sent, bytes.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        break;
      }
      c.sent += static_cast<std::size_t>(n);
    }
    ::close(c.fd);
    c.fd = -1;
    return true;
  }

  bool Drop(Conn& c, ReadFailure why) {
    if (owner_->events_.read_failed) owner_->events_.read_failed(why);
    ::close(c.fd);
    c.fd = -1;
    return true;
  }

  // Files a connection that must wait, and watches it for what it waits for.
  void Keep(std::uint64_t key, Conn&& c) {
    next_check_ = std::min(next_check_, c.deadline);
    auto [it, _] = conns_.emplace(key, std::move(c));
    try {
      Watch(key, it->second);
    } catch (...) {
      conns_.erase(it);  // the caller still holds the descriptor and closes it
      throw;
    }
  }

  void Watch(std::uint64_t key, Conn& c) {
    std::uint32_t want = 0;  // waiting: hang-ups only
    if (c.phase == Phase::kReading) want = EPOLLIN;
    if (c.phase == Phase::kWriting) want = EPOLLOUT;
    if (c.registered && want == c.events) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = key;
    if (::epoll_ctl(epoll_fd_, c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev) != 0) {
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
    c.registered = true;
    c.events = want;
  }

  void OnReady(std::uint64_t key, std::uint32_t events) {
    auto it = conns_.find(key);
    if (it == conns_.end()) return;
    Conn& c = it->second;
    bool done = false;
    try {
      if (c.phase == Phase::kWaiting) {
        // The client hung up while its answer was being looked up: nobody to answer.
        done = (events & (EPOLLHUP | EPOLLERR)) != 0;
        if (done) ::close(c.fd);
      } else {
        done = Advance(key, c);
      }
      if (!done) Watch(key, c);
    } catch (...) {
      if (c.fd >= 0) ::close(c.fd);
      conns_.erase(it);
      throw;
    }
    if (done)
      conns_.erase(it);
    else
      next_check_ = std::min(next_check_, c.deadline);
  }

  void TakeInbox() {
    std::uint64_t count = 0;
    (void)!::read(inbox_->event_fd, &count, sizeof count);
    std::vector<std::pair<std::uint64_t, AnswerBytes>> answers;
    {
      std::lock_guard lock(inbox_->mu);
      answers.swap(inbox_->answers);
    }
    for (auto& [key, answer] : answers) {
      auto it = conns_.find(key);
      if (it == conns_.end() || it->second.phase != Phase::kWaiting) continue;
      Conn& c = it->second;
      if (answer == nullptr) {
        ::close(c.fd);
        conns_.erase(it);
        continue;
      }
      StartWriting(c, std::move(answer));
      OnReady(key, 0);
    }
  }

  void BeginStop() {
    stopping_ = true;
    stop_deadline_ = Clock::now() + owner_->opts_.stop_timeout;
    Disarm();
    for (auto& [key, c] : conns_) c.deadline = std::min(c.deadline, stop_deadline_);
    next_check_ = std::min(next_check_, stop_deadline_);
  }

  void Expire() {
    const auto now = Clock::now();
    if (now < next_check_) return;
    next_check_ = Clock::time_point::max();
    for (auto it = conns_.begin(); it != conns_.end();) {
      Conn& c = it->second;
      if (c.deadline <= now) {
        if (c.phase == Phase::kReading && owner_->events_.read_failed) {
          owner_->events_.read_failed(ReadFailure::kTimeout);
        }
        ::close(c.fd);
        it = conns_.erase(it);
        continue;
      }
      next_check_ = std::min(next_check_, c.deadline);
      ++it;
    }
  }

  void Disarm() {
    if (!armed_) return;
    (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, owner_->listen_fd_, nullptr);
    armed_ = false;
  }

  void Rearm() {
    if (armed_ || stopping_ || conns_.size() >= cap_ || Clock::now() < backoff_until_) return;
    epoll_event ev{};
    // Exclusive: a new client wakes one worker, not all of them.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = kListenKey;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, owner_->listen_fd_, &ev) != 0) {
      Report(fmt::format("epoll_ctl: {}", std::strerror(errno)));
      backoff_until_ = Clock::now() + kAcceptBackoff;
      return;
    }
    armed_ = true;
  }

  Listener* owner_;
  std::size_t cap_;
  int epoll_fd_ = -1;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::unordered_map<std::uint64_t, Conn> conns_;
  std::uint64_t next_key_ = kFirstConnKey;
  Clock::time_point next_check_ = Clock::time_point::max();
  Clock::time_point backoff_until_ = Clock::time_point::min();
  Clock::time_point stop_deadline_ = Clock::time_point::max();
  bool armed_ = false;
  bool stopping_ = false;
};

Listener::Listener(ListenerOptions opts, RequestHandler handler, AnswerBytes refused_answer)
    : opts_(std::move(opts)),
      handler_(std::move(handler)),
      refused_answer_(std::move(refused_answer)),
      internal_answer_(Answer("error", "internal server error")),
      access_(std::make_shared<const AccessPolicy>()) {}

Listener::~Listener() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void Listener::SetAccess(AccessPolicy policy) {
  auto p = std::make_shared<const AccessPolicy>(std::move(policy));
  std::lock_guard lock(access_mu_);
  access_ = std::move(p);
}

std::shared_ptr<const AccessPolicy> Listener::Access() const {
  std::lock_guard lock(access_mu_);
  return access_;
}

Status Listener::Bind() {
  const std::string& path = opts_.socket_path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(Error::New(fmt::format("listen unix {}: invalid socket path length", path)));
  }
  // "@name": a name in the abstract namespace (a leading NUL byte, no file, gone with the
  // process). Its access is checked by peer credentials only.
  abstract_ = path[0] == '@';
  std::memcpy(addr.sun_path, path.data(), path.size());
  socklen_t addr_len = sizeof addr;
  if (abstract_) {
    addr.sun_path[0] = '\0';
    addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  } else {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        return Fail(Error::New(fmt::format("listen unix {}: exists and is not a socket", path)));
      }
      int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool live =
          probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), addr_len) == 0;
      if (probe >= 0) ::close(probe);
      if (live) {
        return Fail(Error::New(fmt::format("listen unix {}: another server is listening", path)));
      }
      if (::unlink(path.c_str()) != 0) return Fail(SysError("remove stale socket", path, errno));
    }
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return Fail(SysError("socket", path, errno));
  // The file is created with its configured mode: bind applies the umask, so the umask is the
  // mode's complement for the call, and no later chmod by path can meet a swapped-in link. (The
  // umask is the process's: nothing else creates files while the server binds.)
  const mode_t old_mask = ::umask(~opts_.socket_mode & 0777);
  int rc = ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), addr_len);
  int err = errno;
  ::umask(old_mask);
  if (rc != 0) {
    if (abstract_ && err == EADDRINUSE) {
      return Fail(Error::New(fmt::format("listen unix {}: another server is listening", path)));
    }
    return Fail(SysError("bind", path, err));
  }
  // The group is set on the file by name without following a link (fchown on a socket
  // descriptor would change the socket, not the file).
  if (!abstract_ && opts_.socket_group &&
      ::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(-1), *opts_.socket_group,
                 AT_SYMLINK_NOFOLLOW) != 0) {
    const int chown_err = errno;
    // Nothing listens on the file: left behind, it would only puzzle the next start.
    ::unlink(path.c_str());
    ::close(listen_fd_);
    listen_fd_ = -1;
    Error failed = SysError("chown", path, chown_err);
    if (chown_err != EPERM) return Fail(failed);
    const group* gr = ::getgrgid(*opts_.socket_group);
    const std::string name = gr != nullptr ? gr->gr_name : std::to_string(*opts_.socket_group);
    return Fail(Error::New(
        fmt::format("{}: the server's user is not a member of the group {} (socket_group); add "
                    "SupplementaryGroups={} to the service (systemctl edit varnhold-server)",
                    failed.Text(), name, name)));
  }
  if (::listen(listen_fd_, 512) != 0) return Fail(SysError("listen", path, errno));
  return {};
}

Status Listener::Adopt(int fd) {
  int domain = 0, type = 0, listening = 0;
  socklen_t len = sizeof domain;
  bool ok = ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
  len = sizeof type;
  ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
  len = sizeof listening;
  ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening;
  if (!ok) {
    return Fail(Error::New(fmt::format("descriptor {} is not a listening Unix stream socket", fd)));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return Fail(SysError("set up descriptor", std::to_string(fd), errno));
  }
  listen_fd_ = fd;
  adopted_ = true;
  return {};
}

Status Listener::Run() {
  if (listen_fd_ < 0) return Fail(Error::New("listener: Run before Bind"));
  const std::size_t n = std::clamp<std::size_t>(opts_.workers, 1, opts_.max_connections);
  Status status;
  std::unique_lock lock(mu_);  // Stop wakes the workers under it: all of them or none yet
  try {
    for (std::size_t i = 0; i < n; ++i) {
      // The connection cap is shared out; the first workers take the remainder.
      const std::size_t cap = opts_.max_connections / n + (i < opts_.max_connections % n ? 1 : 0);
      workers_.push_back(std::make_unique<Worker>(this, cap));
      if (auto st = workers_.back()->Init(); !st) {
        status = st;
        break;
      }
    }
    if (status) {
      for (auto& w : workers_) w->thread = std::thread([wp = w.get()] { wp->Loop(); });
    }
  } catch (const std::exception& e) {
    status = Fail(Error::New(fmt::format("listener: cannot start a worker: {}", e.what())));
  }
  if (!status) {
    stopping_ = true;
    for (auto& w : workers_) w->Wake();
  }
  lock.unlock();
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  lock.lock();
  workers_.clear();
  lock.unlock();
  ::close(listen_fd_);
  listen_fd_ = -1;
  if (!abstract_ && !adopted_) ::unlink(opts_.socket_path.c_str());
  return status;
}

void Listener::Stop() {
  stopping_ = true;
  std::lock_guard lock(mu_);
  for (auto& w : workers_) w->Wake();
}

}  // namespace varnhold::server
