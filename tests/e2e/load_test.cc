// The real `varnhold-server` on NetBox, Vault and the licence service (fakes that answer every
// request after 5 ms) under load: 200 clients in this process ask it again and again, each over a
// fresh connection with the client library `varnhold` itself uses, for VARNHOLD_LOAD_SECONDS
// (default 30). Every client but one asks for minion records (cached for 2 s, so records are
// both assembled and served from the cache); the one asks for roster globs, one after the other,
// so that a search over every minion always runs beside the lookups. No answer may fail, and once
// the load has passed the server holds no more threads than before and no more descriptors than its
// HTTP clients may keep pooled. The metrics endpoint is scraped all along: every scrape parses
// whole, and the queries counted add up to the answers the clients got. The figures go to
// standard output as one line:
//   load: 200 clients 30 s: N answers (R/s, K of them rosters), 0 failed, peak RSS X MiB,
//   threads a->b, fds c->d
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/socket_client.h"
#include "codec/json.h"
#include "e2e/proc.h"
#include "e2e/scrape.h"
#include "server/sources/world_fixture.h"

namespace varnhold::e2e {
namespace {

using namespace std::chrono_literals;
using server::sources::testing::kDevice;
using server::sources::testing::kNetboxToken;
using server::sources::testing::kNetboxWorld;
using server::sources::testing::kVM;
using server::sources::testing::World;

constexpr int kClients = 200;
constexpr int kMoreOfEachKind = 9;  // devices and VMs besides the world's own: 20 minions
constexpr std::size_t kClientStack = std::size_t{1} << 20;
// Descriptors the server may keep beyond its count before the load: the handles its NetBox,
// Vault and licence clients keep pooled, at most one per request slot (16 each by default), each
// with its connection and the socket pair libcurl keeps to wake the transfer. A leak of one per
// answer would be thousands.
constexpr long kPooledConnections = 3 * 16 * 3;

int LoadSeconds() {
  const char* text = std::getenv("VARNHOLD_LOAD_SECONDS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? std::min(n, 3600) : 30;
}

// The world's NetBox with more devices (in realm prod) and VMs (in realm dev), each with one
// interface and its address; returns every minion ID NetBox knows.
std::vector<std::string> SeedMoreMinions(World& world) {
  auto nb = codec::ParseJson(kNetboxWorld);
  codec::Object& root = nb->as_object();
  root.Set("token", std::string(kNetboxToken));
  auto add = [&root](const char* list, const std::string& json) {
    auto v = codec::ParseJson(json);
    if (!v) throw std::runtime_error("bad seed: " + json);
    root.Find(list)->as_array().push_back(std::move(*v));
  };
  std::vector<std::string> ids = {std::string(kDevice), std::string(kVM)};
  for (int i = 1; i <= kMoreOfEachKind; ++i) {
    const std::string dev = fmt::format("lt{:02}.prod.example.org", i);
    const std::string vm = fmt::format("lv{:02}.dev.example.org", i);
    add("devices", fmt::format(R"({{"id": {}, "name": "{}",
          "primary_ip4": {{"id": {}, "family": 4, "address": "192.0.2.{}/24"}},
          "tenant": {{"id": 1, "name": "acme", "url": "{{base}}/tenancy/tenants/1/"}},
          "custom_fields": {{"salt_roles": ["web.frontend"]}}}})",
                               100 + i, dev, 300 + i, 20 + i));
    add("interfaces",
        fmt::format(R"({{"id": {}, "name": "eth0", "device": {{"id": {}}}}})", 200 + i, 100 + i));
    add("ip_addresses", fmt::format(R"({{"id": {}, "address": "192.0.2.{}/24",
          "family": {{"value": 4, "label": "IPv4"}}, "assigned_object_type": "dcim.interface",
          "assigned_object_id": {}}})",
                                    300 + i, 20 + i, 200 + i));
    add("vms", fmt::format(R"({{"id": {}, "name": "{}",
          "primary_ip4": {{"id": {}, "family": {{"value": 4, "label": "IPv4"}},
                          "address": "10.9.0.{}/24"}},
          "custom_fields": {{"salt_roles": ["db"]}}}})",
                           400 + i, vm, 600 + i, 20 + i));
    add("vm_interfaces",
        fmt::format(R"({{"id": {}, "name": "ens3", "virtual_machine": {{"id": {}}}}})", 500 + i,
                    400 + i));
    add("ip_addresses", fmt::format(R"({{"id": {}, "address": "10.9.0.{}/24",
          "family": {{"value": 4, "label": "IPv4"}},
          "assigned_object_type": "virtualization.vminterface", "assigned_object_id": {}}})",
                                    600 + i, 20 + i, 500 + i));
    ids.push_back(dev);
    ids.push_back(vm);
  }
  world.netbox.Control("POST", "/_fake/seed", codec::ToJson(*nb, false));
  return ids;
}

// 200 clients and the server each hold descriptors: make sure the soft limit leaves room.
void RaiseOpenFileLimit() {
  constexpr rlim_t kWanted = 4096;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < kWanted) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? kWanted : std::min(kWanted, lim.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  ASSERT_GE(lim.rlim_cur, static_cast<rlim_t>(2 * kClients + 64));
}

// Runs body(0..n-1) on n threads with small stacks and waits for every one of them.
void RunOnThreads(int n, const std::function<void(int)>& body) {
  struct Arg {
    const std::function<void(int)>* body;
    int index;
  };
  std::vector<Arg> args(static_cast<std::size_t>(n));
  std::vector<pthread_t> started;
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, kClientStack);
  for (int i = 0; i < n; ++i) {
    args[static_cast<std::size_t>(i)] = {&body, i};
    pthread_t t;
    const int rc = ::pthread_create(
        &t, &attr,
        [](void* p) -> void* {
          auto* a = static_cast<Arg*>(p);
          (*a->body)(a->index);
          return nullptr;
        },
        &args[static_cast<std::size_t>(i)]);
    if (rc != 0) {
      ADD_FAILURE() << "pthread_create: " << std::strerror(rc);
      break;
    }
    started.push_back(t);
  }
  ::pthread_attr_destroy(&attr);
  for (pthread_t t : started) ::pthread_join(t, nullptr);
}

struct ProcCounts {
  long threads = 0;
  long fds = 0;
};

ProcCounts Counts(int pid) {
  auto entries = [](const std::string& dir) {
    long n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  };
  const std::string proc = "/proc/" + std::to_string(pid);
  return {entries(proc + "/task"), entries(proc + "/fd")};
}

// VmHWM of /proc/<pid>/status in MiB; -1 when it cannot be read.
double PeakRssMiB(int pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  if (at == std::string::npos) return -1;
  return std::strtod(status.c_str() + at + 6, nullptr) / 1024.0;  // the figure is in kB
}

class LoadE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Stop(SIGTERM), 0) << LogTail();
    }
    const std::string log = Log();
    for (const auto& secret : World::Secrets()) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "the server log shows a secret";
    }
  }

  void Start() {
    const std::string path = dir_ / "server.toml";
    WriteFile(path,
              "[server]\nsocket = \"server.sock\"\nfetch_threads = 16\ncache_seconds = 2\n"
              "metrics_listen = \"127.0.0.1:0\"\n" +
                  world_.Toml() + "\n[roster.Defaults]\nUsername = \"salt\"\n");
    ::chmod(path.c_str(), 0600);
    server_ = std::make_unique<Background>(std::vector<std::string>{ServerBin(), "-c", path},
                                           dir_ / "server.log");
    ASSERT_TRUE(WaitForSocket(sock_, 20s)) << LogTail();
    metrics_ = MetricsAddress(Log());
    ASSERT_NE(metrics_, "") << LogTail();
  }
  std::string ScrapeText() {
    HttpAnswer a = HttpRequest(metrics_, "GET", "/metrics");
    return a.status == 200 ? a.body : "";
  }

  std::string Log() {
    return std::filesystem::exists(dir_ / "server.log") ? ReadFile(dir_ / "server.log") : "";
  }
  std::string LogTail() {
    const std::string log = Log();
    return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
  }

  World world_;
  TempDir dir_;
  std::string sock_ = dir_ / "server.sock";
  std::unique_ptr<Background> server_;
  std::string metrics_;
};

TEST_F(LoadE2E, TwoHundredClientsGetEveryAnswerAndLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(RaiseOpenFileLimit());
  const std::vector<std::string> ids = SeedMoreMinions(world_);
  for (const auto* fake : {&world_.netbox, &world_.vault, &world_.licences}) {
    fake->Config(R"({"latency_ms": 5})");
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  const int pid = server_->Pid();

  // One query each; the empty text when the answer is what was asked for, else what went wrong.
  auto ask_minion = [](client::SocketClient& c, const std::string& id) {
    std::string failure;
    auto got = c.GetMinion(id);
    if (!got) {
      failure = id + ": " + got.error().Text();
    } else if (!*got || (*got)->ID != id || !(*got)->Vault.RootPassword) {
      failure = id + ": not its record";
    }
    (void)c.Disconnect();
    return failure;
  };
  auto ask_roster = [&ids](client::SocketClient& c) {
    std::string failure;
    auto got = c.GetRoster("glob", "*.example.org");
    if (!got) {
      failure = "roster: " + got.error().Text();
    } else if (!*got || (*got)->size() != ids.size()) {
      failure = fmt::format("roster: {} entries", *got ? (*got)->size() : 0);
    }
    (void)c.Disconnect();
    return failure;
  };
  // A client of the server's socket whose every wait is bounded by `timeout`; nullptr (with
  // `failure` set) when none can be made.
  using ClientPtr = std::unique_ptr<client::SocketClient>;
  auto new_client = [this](std::string& failure, std::chrono::seconds timeout) -> ClientPtr {
    auto c = client::NewSockClient(sock_);
    if (!c) {
      failure = "client: " + c.error().Text();
      return nullptr;
    }
    (*c)->SetTimeout(timeout);
    return std::move(*c);
  };

  // Every minion once, so that a roster finds all of them. A first lookup creates the minion in
  // Vault with a new key and certificate (seconds of work on a busy machine); the fake's CA
  // signs one at a time, so two at once.
  std::mutex mu;
  std::vector<std::string> failures;  // the first few
  constexpr int kCreators = 2;
  RunOnThreads(kCreators, [&](int index) {
    std::string failure;
    auto c = new_client(failure, 90s);
    for (std::size_t i = static_cast<std::size_t>(index); c && i < ids.size(); i += kCreators) {
      if (failure = ask_minion(*c, ids[i]); !failure.empty()) break;
    }
    std::lock_guard lock(mu);
    if (!failure.empty()) failures.push_back(std::move(failure));
  });
  ASSERT_EQ(failures, std::vector<std::string>{}) << LogTail();
  {
    std::string failure;
    auto c = new_client(failure, 20s);
    ASSERT_TRUE(c) << failure;
    ASSERT_EQ(ask_roster(*c), "") << LogTail();
  }
  const ProcCounts before = Counts(pid);
  std::vector<std::string> scrapes = {ScrapeText()};

  const int seconds = LoadSeconds();
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::atomic<long> answers{0};
  std::atomic<long> failed{0};
  std::atomic<long> rosters{0};
  // One more thread scrapes the metrics while the clients ask, a few times a second.
  RunOnThreads(kClients + 1, [&](int index) {
    if (index == kClients) {
      while (std::chrono::steady_clock::now() < end) {
        std::string text = ScrapeText();
        std::lock_guard lock(mu);
        scrapes.push_back(std::move(text));
        if (scrapes.size() >= 40) break;
        std::this_thread::sleep_for(200ms);  // pacing only
      }
      return;
    }
    std::string no_client;
    auto c = new_client(no_client, 20s);
    if (!c) {
      ++failed;
      std::lock_guard lock(mu);
      failures.push_back(std::move(no_client));
      return;
    }
    for (std::size_t n = static_cast<std::size_t>(index); std::chrono::steady_clock::now() < end;
         ++n) {
      std::string failure = index == 0 ? ask_roster(*c) : ask_minion(*c, ids[n % ids.size()]);
      if (failure.empty()) {
        ++answers;
        if (index == 0) ++rosters;
        continue;
      }
      ++failed;
      std::lock_guard lock(mu);
      if (failures.size() < 5) failures.push_back(std::move(failure));
    }
  });
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Transient threads and connections wind down once the last answer is out.
  ProcCounts after = Counts(pid);
  for (auto until = std::chrono::steady_clock::now() + 15s;
       (after.threads > before.threads || after.fds > before.fds) &&
       std::chrono::steady_clock::now() < until;
       after = Counts(pid)) {
    std::this_thread::sleep_for(100ms);
  }
  const double peak = PeakRssMiB(pid);
  scrapes.push_back(ScrapeText());

  std::printf(
      "load: %d clients %d s: %ld answers (%.0f/s, %ld of them rosters), %ld failed, "
      "peak RSS %.1f MiB, threads %ld->%ld, fds %ld->%ld\n",
      kClients, seconds, answers.load(), static_cast<double>(answers.load()) / took, rosters.load(),
      failed.load(), peak, before.threads, after.threads, before.fds, after.fds);
  std::fflush(stdout);
  RecordProperty("answers", std::to_string(answers.load()));
  RecordProperty("peak_rss_mib", std::to_string(peak));

  std::string shown;
  for (const auto& f : failures) shown += f + "\n";
  EXPECT_EQ(failed.load(), 0) << shown;
  EXPECT_GT(answers.load(), 0);
  EXPECT_TRUE(server_->Running()) << LogTail();
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(after.fds, before.fds + kPooledConnections);
  EXPECT_GT(peak, 0);

  // Each scrape is whole and parses; within one, a histogram's count is its +Inf bucket; the
  // counters only grow; and the queries counted over the load are the answers the clients got.
  std::vector<Scrape> parsed;
  ASSERT_NO_THROW(parsed = ParseScrapes(scrapes));
  ASSERT_EQ(parsed.size(), scrapes.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    EXPECT_TRUE(scrapes[i].ends_with("\n")) << i;
    EXPECT_EQ(parsed[i].families.size(), parsed[0].families.size()) << i;
    for (const char* kind : {"kind=\"inventory\"", "kind=\"roster\""}) {
      EXPECT_EQ(parsed[i].Sum("varnhold_query_duration_seconds_count", {kind}),
                parsed[i].Sum("varnhold_query_duration_seconds_bucket", {kind, "le=\"+Inf\""}))
          << i;
    }
    if (i > 0) {
      EXPECT_GE(parsed[i].Sum("varnhold_queries_total"), parsed[i - 1].Sum("varnhold_queries_total"))
          << i;
    }
  }
  const Scrape& first = parsed.front();
  const Scrape& last = parsed.back();
  EXPECT_EQ(last.Sum("varnhold_queries_total") - first.Sum("varnhold_queries_total"),
            static_cast<double>(answers.load()));
  EXPECT_EQ(last.Sum("varnhold_queries_total", {"kind=\"roster\"", "outcome=\"ok\""}) -
                first.Sum("varnhold_queries_total", {"kind=\"roster\"", "outcome=\"ok\""}),
            static_cast<double>(rosters.load()));
  EXPECT_EQ(last.Sum("varnhold_open_connections"), 0);
}

}  // namespace
}  // namespace varnhold::e2e
