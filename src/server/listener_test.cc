// The listener over real Unix sockets, with the real handler, cache and fetch threads in front
// of test sources.
#include "server/listener.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <thread>

#include "server/fetch_pool.h"
#include "server/handler.h"
#include "server/minion_cache.h"
#include "server/test_sources.h"
#include "socketmsg/request.h"
#include "socketmsg/response.h"

namespace varnhold::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::SlowSource;

std::string Request(const std::string& cmd, const std::string& ptrn) {
  socketmsg::Request req;
  req.RecordGroups.emplace_back();
  req.RecordGroups.back().Records.emplace_back();
  auto& pairs = req.RecordGroups.back().Records.back().Pairs;
  pairs.emplace_back(socketmsg::FieldName(std::string("cmd")), socketmsg::FieldValue(cmd));
  pairs.emplace_back(socketmsg::FieldName(std::string("ptrn")), socketmsg::FieldValue(ptrn));
  return *req.MarshalBinary();
}

int Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto len = static_cast<socklen_t>(sizeof addr);
  if (path[0] == '@') {
    addr.sun_path[0] = '\0';
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Exchanged {
  std::string bytes;
  bool closed = false;  // the server ended the stream
  Clock::duration took{};
  Clock::time_point ended{};
};

// Connects, sends, reads until the server ends the stream or `timeout` passes.
Exchanged Exchange(const std::string& path, const std::string& request,
                   std::chrono::milliseconds timeout = 10s) {
  Exchanged ex;
  const auto t0 = Clock::now();
  int fd = Connect(path);
  if (fd < 0) return ex;
  (void)!::write(fd, request.data(), request.size());
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t0 + timeout - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      ex.closed = n == 0;
      break;
    }
    ex.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ex.ended = Clock::now();
  ex.took = ex.ended - t0;
  ::close(fd);
  return ex;
}

// Status and the first "data" or "error" value of an answer.
std::pair<int, std::string> Decode(const std::string& bytes) {
  socketmsg::Response resp;
  if (!resp.UnmarshalBinary(bytes)) return {-1, ""};
  if (const auto* d = resp.Find("data")) return {resp.Status, std::string(d->value())};
  if (const auto* e = resp.Find("error")) return {resp.Status, std::string(e->value())};
  return {resp.Status, ""};
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string SocketPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("vh-listener-" + std::to_string(::getpid()) + "-" + name + ".sock"))
      .string();
}

// A listener running on its own thread until the harness goes.
class Running {
 public:
  Running(ListenerOptions opts, RequestHandler handler)
      : listener_(std::move(opts), std::move(handler), Answer("error", "access denied")) {}
  ~Running() {
    listener_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  Status Start() {
    if (auto st = listener_.Bind(); !st) return st;
    thread_ = std::thread([this] { run_status_ = listener_.Run(); });
    return {};
  }
  Listener& listener() { return listener_; }
  // Stops and waits; how long Run took to return.
  Clock::duration StopAndWait() {
    const auto t0 = Clock::now();
    listener_.Stop();
    thread_.join();
    return Clock::now() - t0;
  }

 private:
  Listener listener_;
  std::thread thread_;
  Status run_status_;
};

ListenerOptions Options(const std::string& name) {
  return {.socket_path = SocketPath(name),
          .workers = 2,
          .max_connections = 256,
          .read_timeout = 30s,  // the time-outs are hang guards unless a test sets its own
          .write_timeout = 30s,
          .stop_timeout = 2000ms};
}

// 200 clients at once; the lookup of one minion is held until everybody else has been
// answered. Its clients wait for it, sharing one lookup; nobody else waits behind it.
TEST(ListenerTest, SlowMinionDoesNotStallOthers) {
  std::vector<std::string> ids = {"slow"};
  for (int i = 0; i < 10; ++i) ids.push_back("m" + std::to_string(i));
  auto src = std::make_shared<SlowSource>(ids, std::map<std::string, std::chrono::milliseconds>{});
  src->Hold("slow");
  auto pool = FetchPool::Start(4, 1024, nullptr);
  ASSERT_TRUE(pool);
  auto cache = std::make_shared<MinionCache>(src, 60s, pool->get(), nullptr);
  auto handler = std::make_shared<QueryHandler>(cache, RosterDefaults(), pool->get(), nullptr);
  auto opts = Options("slow");
  // Counts the requests for "slow" that have joined its lookup (Handle has returned).
  std::mutex mu;
  std::condition_variable joined_cv;
  int joined = 0;
  Running server(opts, [&, handler](std::span<const std::uint8_t> req, Reply reply) {
    const bool slow =
        std::string_view(reinterpret_cast<const char*>(req.data()), req.size()).find("slow") !=
        std::string_view::npos;
    handler->Handle(req, std::move(reply));
    if (slow) {
      std::lock_guard lock(mu);
      ++joined;
      joined_cv.notify_all();
    }
  });
  ASSERT_TRUE(server.Start());

  constexpr int kClients = 200;
  using Pending = std::future<Exchanged>;
  std::vector<std::pair<std::string, Pending>> slow_clients, others;
  // Released on every way out, so that no client or fetch thread waits on it for ever.
  struct ReleaseAtEnd {
    SlowSource& source;
    ~ReleaseAtEnd() { source.Release(); }
  } release_at_end{*src};
  for (int i = 0; i < kClients; ++i) {
    const std::string id = i % 20 == 0 ? "slow" : ids[1 + static_cast<std::size_t>(i) % 10];
    (id == "slow" ? slow_clients : others)
        .emplace_back(id, std::async(std::launch::async, [id, &opts] {
                        return Exchange(opts.socket_path, Request("inventory", id), 60s);
                      }));
  }
  auto expect_answer = [](const std::string& id, Pending& f) {
    SCOPED_TRACE(id);
    Exchanged ex = f.get();
    ASSERT_TRUE(ex.closed);
    auto [status, value] = Decode(ex.bytes);
    EXPECT_EQ(status, 6);
    EXPECT_NE(value.find(id), std::string::npos) << value;
  };
  for (auto& [id, f] : others) expect_answer(id, f);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(joined_cv.wait_for(lock, 30s, [&] { return joined == kClients / 20; }));
  }
  for (auto& [id, f] : slow_clients) {
    EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "answered before its lookup ended";
  }
  src->Release();
  for (auto& [id, f] : slow_clients) expect_answer(id, f);
  EXPECT_EQ(src->Gets("slow"), 1);
  server.StopAndWait();
  EXPECT_TRUE((*pool)->Stop(5s));
}

// Answers that do not come from the handler's success path.
TEST(ListenerTest, HandlerFailuresAndAccess) {
  const uid_t me = ::getuid();
  const gid_t my_group = ::getgid();
  struct Case {
    const char* name;
    AccessPolicy access;
    const char* ptrn;  // "throw" makes the handler throw
    int status;
    std::string value;
  } cases[] = {
      {"open", {}, "x", 6, "ok"},
      {"handler throws", {}, "throw", 21, "internal server error"},
      {"my uid admitted", {.users = {me}, .groups = {}}, "x", 6, "ok"},
      {"other uid refused", {.users = {me + 1}, .groups = {}}, "x", 21, "access denied"},
      {"my group admitted", {.users = {me + 1}, .groups = {my_group}}, "x", 6, "ok"},
      {"other group refused", {.users = {}, .groups = {my_group + 4242}}, "x", 21, "access denied"},
  };
  auto opts = Options("access");
  std::vector<uid_t> refused;
  std::mutex mu;
  Running server(opts, [](std::span<const std::uint8_t> req, Reply reply) {
    const std::string text(reinterpret_cast<const char*>(req.data()), req.size());
    if (text.find("throw") != std::string::npos) throw std::bad_alloc();
    reply(Answer("data", "ok"));
  });
  server.listener().SetEvents({.read_failed = {},
                               .refused =
                                   [&](const PeerCred& peer) {
                                     std::lock_guard lock(mu);
                                     refused.push_back(peer.uid);
                                   },
                               .failed = {}});
  ASSERT_TRUE(server.Start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.listener().SetAccess(c.access);
    auto ex = Exchange(opts.socket_path, Request("inventory", c.ptrn));
    EXPECT_TRUE(ex.closed);
    EXPECT_EQ(Decode(ex.bytes), std::make_pair(c.status, c.value));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(refused, (std::vector<uid_t>{me, me}));
}

// How a child of this process takes supplementary groups of the test's choice: at once when
// this process may call setgroups (root, or CAP_SETGID), else in a user namespace of its own
// whose groups newgidmap maps onto this user's subordinate group IDs (an unprivileged namespace
// alone may not call setgroups). The groups `first`, `first + 1`, `first + 2` can be taken.
struct GroupRoute {
  bool in_namespace;
  gid_t first;
  std::string how;  // said in the test's output
};

std::optional<GroupRoute> FindGroupRoute() {
  const gid_t mine = ::getgid() + 4242;
  const pid_t probe = ::fork();
  if (probe == 0) ::_exit(::setgroups(1, &mine) == 0 ? 0 : 1);
  int status = 0;
  if (probe > 0 && ::waitpid(probe, &status, 0) == probe && WIFEXITED(status) &&
      WEXITSTATUS(status) == 0) {
    return GroupRoute{false, mine, "this process may call setgroups"};
  }
  if (::access("/usr/bin/newgidmap", X_OK) != 0) return std::nullopt;
  // "name:first:count" lines; the user by name or by number.
  const passwd* pw = ::getpwuid(::getuid());
  std::ifstream subgid("/etc/subgid");
  for (std::string line; std::getline(subgid, line);) {
    const auto a = line.find(':'), b = line.rfind(':');
    if (a == std::string::npos || a == b) continue;
    const std::string who = line.substr(0, a);
    if (who != std::to_string(::getuid()) && (pw == nullptr || who != pw->pw_name)) continue;
    if (std::stoul(line.substr(b + 1)) < 3) continue;
    return GroupRoute{true, static_cast<gid_t>(std::stoul(line.substr(a + 1, b - a - 1))),
                      "a user namespace, its groups mapped by newgidmap"};
  }
  return std::nullopt;
}

// The answer to `request` for a client process whose supplementary groups are `groups` (taken
// by `route`; its user and primary group stay this process's), or the reason it got none.
std::string ExchangeInGroups(const std::string& path, const std::string& request,
                             const std::vector<gid_t>& groups, const GroupRoute& route) {
  int out[2], go[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return "pipe failed";
  std::vector<gid_t> inside = groups;
  if (route.in_namespace) {
    for (gid_t& g : inside) g -= route.first;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on: the parent runs threads.
    ::close(out[0]);
    ::close(go[1]);
    char mapped = 1;
    if (route.in_namespace) {
      const char unshared = ::unshare(CLONE_NEWUSER) == 0 ? '\1' : '\0';
      (void)!::write(out[1], &unshared, 1);
      if (::read(go[0], &mapped, 1) != 1) mapped = 0;
    }
    const char allowed = mapped && ::setgroups(inside.size(), inside.data()) == 0 ? '\1' : '\0';
    (void)!::write(out[1], &allowed, 1);
    int fd = allowed ? Connect(path) : -1;
    if (fd >= 0) {
      (void)!::write(fd, request.data(), request.size());
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        (void)!::write(out[1], buf, static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(go[0]);
  std::string got;
  char buf[4096];
  auto read_some = [&] {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;  // only a hang gets here
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  if (route.in_namespace && pid > 0 && read_some() && got == "\1") {
    got.clear();
    const std::string map = fmt::format("/usr/bin/newgidmap {} 0 {} 3", pid, route.first);
    const char mapped = std::system(map.c_str()) == 0 ? '\1' : '\0';
    (void)!::write(go[1], &mapped, 1);
  }
  ::close(go[1]);
  while (read_some()) {
  }
  ::close(out[0]);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (got.empty() || got[0] != 1) return "the child could not take the groups";
  return got.substr(1);
}

// A peer is admitted by any of its supplementary groups, not by its primary group only.
TEST(ListenerTest, SupplementaryGroupAdmits) {
  const auto route = FindGroupRoute();
  if (!route) {
    GTEST_SKIP() << "neither setgroups nor newgidmap with subordinate groups of this user";
  }
  std::cout << "supplementary groups taken through " << route->how << "\n";
  const uid_t me = ::getuid();
  const gid_t listed = route->first + 1, other = route->first + 2;
  auto opts = Options("groups");
  Running server(opts,
                 [](std::span<const std::uint8_t>, Reply reply) { reply(Answer("data", "ok")); });
  server.listener().SetAccess({.users = {me + 1}, .groups = {listed}});
  ASSERT_TRUE(server.Start());
  struct Case {
    std::vector<gid_t> groups;
    int status;
    std::string value;
  } cases[] = {
      {{other, listed}, 6, "ok"},
      {{other}, 21, "access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.groups));
    EXPECT_EQ(
        Decode(ExchangeInGroups(opts.socket_path, Request("inventory", "a"), c.groups, *route)),
        std::make_pair(c.status, c.value));
  }
}

// A socket path that exists already: only a socket nobody listens on is replaced. A file of
// another kind is left alone, and a live server keeps its socket.
TEST(ListenerTest, ExistingSocketPath) {
  auto answer = [](std::span<const std::uint8_t>, Reply reply) { reply(Answer("data", "ok")); };
  const auto opts = Options("existing");
  const std::string target = opts.socket_path + ".target";
  enum class Kind { kFile, kSymlink, kLiveServer, kStaleSocket };
  struct Case {
    const char* name;
    Kind kind;
    const char* error;  // part of the Bind error; nullptr: bound
  } cases[] = {
      {"regular file", Kind::kFile, "exists and is not a socket"},
      {"symbolic link", Kind::kSymlink, "exists and is not a socket"},
      {"live server", Kind::kLiveServer, "another server is listening"},
      {"stale socket", Kind::kStaleSocket, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(opts.socket_path);
    std::filesystem::remove(target);
    std::unique_ptr<Running> live;
    switch (c.kind) {
      case Kind::kFile:
        std::ofstream(opts.socket_path) << "kept";
        break;
      case Kind::kSymlink:
        std::ofstream(target) << "kept";
        std::filesystem::create_symlink(target, opts.socket_path);
        break;
      case Kind::kLiveServer:
        live = std::make_unique<Running>(opts, answer);
        ASSERT_TRUE(live->Start());
        break;
      case Kind::kStaleSocket: {
        Listener gone(opts, answer, nullptr);
        ASSERT_TRUE(gone.Bind());  // closed without Run: the file stays behind
        break;
      }
    }
    Listener second(opts, answer, nullptr);
    auto st = second.Bind();
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
    } else {
      ASSERT_TRUE(st) << st.error().Text();
    }
    switch (c.kind) {
      case Kind::kFile:
        EXPECT_TRUE(
            std::filesystem::is_regular_file(std::filesystem::symlink_status(opts.socket_path)));
        EXPECT_EQ(ReadAll(opts.socket_path), "kept");
        break;
      case Kind::kSymlink:
        EXPECT_TRUE(std::filesystem::is_symlink(opts.socket_path));
        EXPECT_EQ(ReadAll(target), "kept");
        break;
      case Kind::kLiveServer:
        EXPECT_EQ(Decode(Exchange(opts.socket_path, Request("inventory", "a")).bytes),
                  std::make_pair(6, std::string("ok")));
        break;
      case Kind::kStaleSocket: {
        const int fd = Connect(opts.socket_path);  // the new socket listens
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
        break;
      }
    }
  }
  std::filesystem::remove(opts.socket_path);
  std::filesystem::remove(target);
}

// A client that takes the answer one byte at a time cannot hold the connection past the write
// time-out, which bounds the whole answer, not each send.
TEST(ListenerTest, WholeAnswerHasOneDeadline) {
  auto opts = Options("trickle");
  opts.write_timeout = 500ms;
  auto big = std::make_shared<const std::string>(std::string(8u << 20, 'x'));
  // "small" gets a short answer: 8 MiB may not fit in the write time-out on a loaded machine.
  Running server(opts, [big](std::span<const std::uint8_t> req, Reply reply) {
    const std::string_view text(reinterpret_cast<const char*>(req.data()), req.size());
    if (text.find("small") != std::string_view::npos) return reply(Answer("data", "ok"));
    reply(big);
  });
  ASSERT_TRUE(server.Start());
  int fd = Connect(opts.socket_path);
  ASSERT_GE(fd, 0);
  const std::string req = Request("inventory", "a");
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // A deadline per send (or none) would let this reader take the whole answer, or keep it past
  // the hang guard; one deadline ends the stream part way.
  const auto guard = Clock::now() + 60s;
  bool hung_up = false;
  std::size_t got = 0;
  while (!hung_up && Clock::now() < guard) {
    char c;
    if (::read(fd, &c, 1) == 1) ++got;
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, 100);
    hung_up = (p.revents & POLLHUP) != 0;
  }
  ::close(fd);
  EXPECT_TRUE(hung_up);
  EXPECT_LT(got, big->size());
  // Meanwhile and afterwards others are served.
  EXPECT_EQ(Decode(Exchange(opts.socket_path, Request("inventory", "small")).bytes),
            std::make_pair(6, std::string("ok")));
}

// Stop waits for running answers only up to the stop time-out.
TEST(ListenerTest, StopIsBounded) {
  auto opts = Options("stop");
  opts.stop_timeout = 300ms;
  std::mutex mu;
  std::vector<Reply> parked;  // answers that never come while the server runs
  std::promise<void> running;
  Running server(opts, [&](std::span<const std::uint8_t>, Reply reply) {
    std::lock_guard lock(mu);
    parked.push_back(std::move(reply));
    running.set_value();
  });
  ASSERT_TRUE(server.Start());
  auto client = std::async(std::launch::async,
                           [&] { return Exchange(opts.socket_path, Request("inventory", "a")); });
  ASSERT_EQ(running.get_future().wait_for(30s), std::future_status::ready);
  // The running answer is waited for up to the stop time-out, and no longer: it never comes,
  // so a stop without that bound would not return (the upper bound is a hang guard).
  const auto took = server.StopAndWait();
  EXPECT_GE(took, opts.stop_timeout);
  EXPECT_LT(took, 30s);
  auto ex = client.get();
  EXPECT_TRUE(ex.closed);
  EXPECT_EQ(ex.bytes, "");
  EXPECT_FALSE(std::filesystem::exists(opts.socket_path));
  std::lock_guard lock(mu);
  for (auto& r : parked) r(Answer("data", "late"));  // the worker is gone: dropped quietly
}

// "@name" binds in the abstract namespace: no file appears, clients reach it by name.
TEST(ListenerTest, AbstractSocket) {
  const std::string name = "@vh-listener-test-" + std::to_string(::getpid());
  ListenerOptions opts = Options("unused");
  opts.socket_path = name;
  Running server(opts,
                 [](std::span<const std::uint8_t>, Reply reply) { reply(Answer("data", "ok")); });
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(Decode(Exchange(name, Request("inventory", "a")).bytes),
            std::make_pair(6, std::string("ok")));
  EXPECT_FALSE(std::filesystem::exists(name));
  // A second server on the same name is refused.
  Listener second(
      opts, [](std::span<const std::uint8_t>, Reply) {}, nullptr);
  auto st = second.Bind();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("another server is listening"), std::string::npos);
}

// Framing of a request as it arrives.
TEST(ListenerTest, RequestWant) {
  struct Case {
    std::vector<std::uint8_t> got;
    std::size_t want;
    bool too_large;
  } cases[] = {
      {{}, 9, false},
      {{0x01, 0, 0}, 9, false},
      {{0x01, 0, 0, 0, 1, 0, 0, 0, 0x34}, 64, false},
      {{0x1b, 0, 0, 0, 0}, 14, false},
      {{0x1b, 1, 2, 3, 4, 0x01, 0, 0, 0, 1, 0, 0, 0, 0x34}, 69, false},
      {{0x01, 0, 0, 0, 1, 0x7f, 0xff, 0xff, 0xff}, 9, true},
  };
  for (const auto& c : cases) {
    bool too_large = false;
    EXPECT_EQ(RequestWant(c.got, 4096, too_large), c.want);
    EXPECT_EQ(too_large, c.too_large);
  }
}

}  // namespace
}  // namespace varnhold::server
