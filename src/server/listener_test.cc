// The listener over real Unix sockets, with the real handler, cache and fetch threads in front
// of test sources.
#include "server/listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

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
          .read_timeout = 2000ms,
          .write_timeout = 2000ms,
          .stop_timeout = 2000ms};
}

// 200 clients at once; one minion takes 2 s to assemble. Its clients wait for it (sharing one
// lookup); everybody else is answered at once.
TEST(ListenerTest, SlowMinionDoesNotStallOthers) {
  std::vector<std::string> ids = {"slow"};
  for (int i = 0; i < 10; ++i) ids.push_back("m" + std::to_string(i));
  auto src = std::make_shared<SlowSource>(
      ids, std::map<std::string, std::chrono::milliseconds>{{"slow", 2000ms}});
  auto pool = FetchPool::Start(4, 1024, nullptr);
  ASSERT_TRUE(pool);
  auto cache = std::make_shared<MinionCache>(src, 60s, pool->get(), nullptr);
  auto handler = std::make_shared<QueryHandler>(cache, RosterDefaults(), pool->get(), nullptr);
  auto opts = Options("slow");
  Running server(opts, [handler](std::span<const std::uint8_t> req, Reply reply) {
    handler->Handle(req, std::move(reply));
  });
  ASSERT_TRUE(server.Start());

  constexpr int kClients = 200;
  const auto start = Clock::now();
  std::vector<std::future<std::pair<std::string, Exchanged>>> clients;
  for (int i = 0; i < kClients; ++i) {
    const std::string id = i % 20 == 0 ? "slow" : ids[1 + static_cast<std::size_t>(i) % 10];
    clients.push_back(std::async(std::launch::async, [id, &opts] {
      return std::make_pair(id, Exchange(opts.socket_path, Request("inventory", id)));
    }));
  }
  int slow = 0;
  for (auto& f : clients) {
    auto [id, ex] = f.get();
    SCOPED_TRACE(id);
    ASSERT_TRUE(ex.closed);
    auto [status, value] = Decode(ex.bytes);
    EXPECT_EQ(status, 6);
    EXPECT_NE(value.find(id), std::string::npos) << value;
    if (id == "slow") {
      ++slow;
      EXPECT_GE(ex.ended - start, 1900ms);  // a late client joins the lookup in flight
    } else {
      EXPECT_LT(ex.took, 1500ms);  // well short of the slow minion's 2 s
    }
  }
  EXPECT_EQ(slow, kClients / 20);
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

// A client that takes the answer one byte at a time cannot hold the connection past the write
// time-out, which bounds the whole answer, not each send.
TEST(ListenerTest, WholeAnswerHasOneDeadline) {
  auto opts = Options("trickle");
  opts.write_timeout = 500ms;
  auto big = std::make_shared<const std::string>(std::string(8u << 20, 'x'));
  Running server(opts, [big](std::span<const std::uint8_t>, Reply reply) { reply(big); });
  ASSERT_TRUE(server.Start());
  int fd = Connect(opts.socket_path);
  ASSERT_GE(fd, 0);
  const std::string req = Request("inventory", "a");
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  const auto t0 = Clock::now();
  bool hung_up = false;
  std::size_t got = 0;
  while (!hung_up && Clock::now() - t0 < 5s) {
    char c;
    if (::read(fd, &c, 1) == 1) ++got;
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, 100);
    hung_up = (p.revents & POLLHUP) != 0;
  }
  const auto took = Clock::now() - t0;
  ::close(fd);
  EXPECT_TRUE(hung_up);
  EXPECT_LT(took, 2s);
  EXPECT_LT(got, big->size());
  // Meanwhile and afterwards others are served.
  EXPECT_EQ(Exchange(opts.socket_path, Request("inventory", "a")).bytes.size(), big->size());
}

// Stop waits for running answers only up to the stop time-out.
TEST(ListenerTest, StopIsBounded) {
  auto opts = Options("stop");
  opts.stop_timeout = 300ms;
  std::mutex mu;
  std::vector<Reply> parked;  // answers that never come while the server runs
  Running server(opts, [&](std::span<const std::uint8_t>, Reply reply) {
    std::lock_guard lock(mu);
    parked.push_back(std::move(reply));
  });
  ASSERT_TRUE(server.Start());
  auto client = std::async(std::launch::async,
                           [&] { return Exchange(opts.socket_path, Request("inventory", "a")); });
  while (true) {
    std::lock_guard lock(mu);
    if (!parked.empty()) break;
  }
  EXPECT_LT(server.StopAndWait(), 1500ms);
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
