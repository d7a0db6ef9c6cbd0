// The real `varnhold-server` on NetBox, Vault and the licence service (the fakes) keeps its thread
// count bounded however deeply its lookups fan out: four roster searches over every minion and a
// storm of cold lookups of devices with 48 interfaces each, all at once, never hold more threads
// than the server's fixed ones plus `fanout_threads`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/socket_client.h"
#include "codec/json.h"
#include "e2e/proc.h"
#include "server/sources/world_fixture.h"

namespace varnhold::e2e {
namespace {

using namespace std::chrono_literals;
using server::sources::testing::kNetboxToken;
using server::sources::testing::kNetboxWorld;
using server::sources::testing::World;

constexpr int kBigDevices = 3;
constexpr int kInterfaces = 48;
constexpr std::size_t kWorkers = 2;
constexpr std::size_t kFetchThreads = 4;
constexpr std::size_t kFanoutThreads = 6;
// Threads the server holds whatever it is asked: the main thread, the one that takes signals,
// the socket's workers, the fetch threads, the one that ends replaced sources and the Vault
// token's renewal.
// ThreadSanitizer's runtime adds a thread of its own to the server it is built into.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kRuntimeThreads = 1;
#else
constexpr std::size_t kRuntimeThreads = 0;
#endif
constexpr std::size_t kFixedThreads = 1 + 1 + kWorkers + kFetchThreads + 1 + 1 + kRuntimeThreads;

std::string BigDevice(int d) { return fmt::format("big{:02}.prod.example.org", d); }

// The world's NetBox plus kBigDevices devices, each with kInterfaces interfaces of one address,
// every address in a prefix of its own.
void SeedBigDevices(World& world) {
  auto nb = codec::ParseJson(kNetboxWorld);
  codec::Object& root = nb->as_object();
  root.Set("token", std::string(kNetboxToken));
  auto add = [&root](const char* list, const std::string& json) {
    auto v = codec::ParseJson(json);
    if (!v) throw std::runtime_error("bad seed: " + json);
    root.Find(list)->as_array().push_back(std::move(*v));
  };
  for (int d = 1; d <= kBigDevices; ++d) {
    const int device_id = 1000 + d;
    const int first_address = 100000 + d * 100;
    add("devices", fmt::format(R"({{"id": {}, "name": "{}",
          "primary_ip4": {{"id": {}, "family": 4, "address": "10.{}.0.10/24"}},
          "tenant": {{"id": 1, "name": "acme", "url": "{{base}}/tenancy/tenants/1/"}},
          "custom_fields": {{"salt_roles": ["web.frontend"]}}}})",
                               device_id, BigDevice(d), first_address, d));
    for (int i = 0; i < kInterfaces; ++i) {
      const int nic = 10000 + d * 100 + i;
      add("interfaces", fmt::format(R"({{"id": {}, "name": "eth{}", "device": {{"id": {}}}}})", nic,
                                    i, device_id));
      add("ip_addresses", fmt::format(R"({{"id": {}, "address": "10.{}.{}.10/24",
            "family": {{"value": 4, "label": "IPv4"}}, "assigned_object_type": "dcim.interface",
            "assigned_object_id": {}}})",
                                      first_address + i, d, i, nic));
      add("prefixes", fmt::format(R"({{"id": {}, "prefix": "10.{}.{}.0/24",
            "site": {{"id": 1, "url": "{{base}}/dcim/sites/1/"}}, "custom_fields": {{}}}})",
                                  first_address + i, d, i));
    }
  }
  world.netbox.Control("POST", "/_fake/seed", codec::ToJson(*nb, false));
}

long ThreadsOf(int pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(ThreadsE2E, DeepFanOutStaysWithinThePool) {
  World world;
  SeedBigDevices(world);
  TempDir dir;
  const std::string sock = dir / "server.sock";
  const std::string config = dir / "server.toml";
  WriteFile(config, fmt::format("[server]\nsocket = \"server.sock\"\nworkers = {}\n"
                                "fetch_threads = {}\nfanout_threads = {}\ncache_seconds = 0\n",
                                kWorkers, kFetchThreads, kFanoutThreads) +
                        world.Toml() + "\n[roster.Defaults]\nUsername = \"salt\"\n");
  ::chmod(config.c_str(), 0600);
  Background server({ServerBin(), "-c", config}, dir / "server.log");
  auto log = [&dir] { return ReadFile(dir / "server.log"); };
  ASSERT_TRUE(WaitForSocket(sock, 20s)) << log();

  auto lookup = [&sock](const std::string& id) -> std::string {
    auto c = client::NewSockClient(sock);
    if (!c) return c.error().Text();
    (*c)->SetTimeout(120s);
    auto got = (*c)->GetMinion(id);
    if (!got) return id + ": " + got.error().Text();
    if (!*got || (*got)->ID != id) return id + ": not its record";
    return "";
  };
  auto roster = [&sock]() -> std::string {
    auto c = client::NewSockClient(sock);
    if (!c) return c.error().Text();
    (*c)->SetTimeout(120s);
    auto got = (*c)->GetRoster("glob", "*");
    if (!got) return "roster: " + got.error().Text();
    // The big devices and the world's device and VM.
    if (!*got || (*got)->size() != static_cast<std::size_t>(kBigDevices) + 2) {
      return fmt::format("roster: {} entries", *got ? (*got)->size() : 0);
    }
    return "";
  };

  // The world's device is created in Vault by its first lookup; the big devices are stored as
  // it is (same roles, tenant and realm), which spares making a key and certificate for each.
  const std::string device(server::sources::testing::kDevice);
  ASSERT_EQ(lookup(device), "") << log();
  const codec::Value minion = world.Stored("salt", "minion/prod/" + device);
  const codec::Value monitoring = world.Stored("shared_services", "monitoring/prod/" + device);
  ASSERT_FALSE(minion.is_null());
  codec::Object minions, monitorings;
  for (int d = 1; d <= kBigDevices; ++d) {
    minions.Set("minion/prod/" + BigDevice(d), minion);
    if (!monitoring.is_null()) monitorings.Set("monitoring/prod/" + BigDevice(d), monitoring);
  }
  auto seed = [&world](const char* mount, codec::Object secrets) {
    codec::Object body;
    body.Set("mount", std::string(mount));
    body.Set("secrets", codec::Value(std::move(secrets)));
    world.vault.Control("POST", "/_fake/vault/seed",
                        codec::ToJson(codec::Value(std::move(body)), false));
  };
  seed("salt", std::move(minions));
  if (!monitoring.is_null()) seed("shared_services", std::move(monitorings));
  for (auto* fake : {&world.netbox, &world.vault, &world.licences}) {
    fake->Config(R"({"latency_ms": 2})");  // so that the requests of one step overlap
  }

  constexpr int kRosters = 4;
  constexpr int kStormClients = 6;
  std::atomic<bool> done{false};
  std::atomic<long> most{0};
  std::jthread sampler([&] {
    while (!done.load()) {
      const long n = ThreadsOf(server.Pid());
      long seen = most.load();
      while (n > seen && !most.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(1ms);  // a pool thread lives for seconds: this sees each one
    }
  });
  std::vector<std::string> failures(kRosters + kStormClients);
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kRosters + kStormClients; ++c) {
      clients.emplace_back([&, c] {
        failures[static_cast<std::size_t>(c)] =
            c < kRosters ? roster() : lookup(BigDevice(1 + c % kBigDevices));
      });
    }
  }
  done = true;
  sampler.join();

  for (const std::string& f : failures) EXPECT_EQ(f, "") << log().substr(0, 4000);
  std::printf("threads: at most %ld in the server (%zu fixed + %zu fan-out threads)\n", most.load(),
              kFixedThreads, kFanoutThreads);
  // The fan-out ran on pool threads (the bound below says nothing if it never started one).
  EXPECT_GT(most.load(), static_cast<long>(kFixedThreads));
  EXPECT_LE(most.load(), static_cast<long>(kFixedThreads + kFanoutThreads));
  EXPECT_EQ(server.Stop(SIGTERM), 0) << log();
}

}  // namespace
}  // namespace varnhold::e2e
