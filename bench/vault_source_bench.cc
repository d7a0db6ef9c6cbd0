// SanityCheck of a new minion against the fake Vault with a fixed delay per request: its wall
// time beside the longest of its five tasks and beside their sum, each task timed alone on a
// minion of its own.
//
//   vault_source_bench [minions] [latency_ms]     (defaults: 5 minions, 10 ms)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "codec/json.h"
#include "datasources/vault/source/client.h"
#include "datasources/vault/source/minion.h"
#include "fakes/http_fake.h"

namespace {

using namespace varnhold;
using Clock = std::chrono::steady_clock;

// AppRole credentials that main registers with the fake and gives to the client; Setup can log in
// only if the two pairs match.
constexpr std::string_view kRoleID = "5a1e0c0e-6b1f-4a57-9b1c-3f0c2d7e8a11";
constexpr std::string_view kSecretID = "9f8e7d6c-5b4a-4321-8fed-cba987654321";

// Converts a steady-clock duration to fractional milliseconds, so 2,500,000 ns gives 2.5.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Every failure ends the process here with status 1, so a run that fails part way prints no
// figures.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "vault_source_bench: %s\n", what.c_str());
  std::exit(1);
}

// A fresh minion secret holding only its creation stamp, as CreateMinion leaves it, and the
// Salt key when one is given.
std::shared_ptr<vault::LiveMinion> NewMinion(fakes::HttpFake& fake, vault::Client& c, int n,
                                             const std::string& key) {
  // With n = 3 the id is bench3.prod.example.org, stored at minion/prod/bench3.prod.example.org; n
  // grows over the whole run, so each call seeds a minion not seen before.
  const std::string id = fmt::format("bench{}.prod.example.org", n);
  codec::Object data;
  data.Set("created_by_Varnhold", "now");
  if (!key.empty()) data.Set("minion_key", key);
  fake.Control("POST", "/_fake/vault/seed",
               fmt::format(R"({{"mount": "secret", "secrets": {{"minion/prod/{}": {}}}}})", id,
                           codec::ToJson(data, false)));
  // Reads the seeded secret back through the client's engine, so the LiveMinion starts from what
  // the fake holds rather than from the local object.
  auto secret = c.engine()->Get("minion/prod/" + id);
  if (!secret) Die(secret.error().Text());
  return std::make_shared<vault::LiveMinion>(id, c, "prod", c.engine(), std::move(*secret));
}

// Takes a copy so the caller's order is kept; for an even count it picks the upper middle, e.g.
// [1, 2, 3, 4] gives index 2, value 3. The check in main keeps the vectors from being empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// `n` numbers the minions of the whole run.
void Measure(fakes::HttpFake& fake, vault::Client& c, int minions, int latency,
             const std::string& key, int& n) {
  using Task = std::function<varnhold::Status(vault::LiveMinion&)>;
  const std::vector<std::pair<std::string, Task>> tasks = {
      {"getMinionKeys", [](vault::LiveMinion& m) { return m.getMinionKeys(); }},
      {"getRootPassword", [](vault::LiveMinion& m) { return m.getRootPassword(); }},
      {"getMonPassword", [](vault::LiveMinion& m) { return m.getMonPassword(); }},
      {"getRealmMonPassword", [](vault::LiveMinion& m) { return m.getRealmMonPassword(); }},
      {"getCert", [](vault::LiveMinion& m) { return m.getCert(); }},
  };

  // Each vector gets one entry per minion; per_task holds one vector per task, in the order of
  // tasks.
  std::vector<double> wall, longest, sum;
  std::vector<std::vector<double>> per_task(tasks.size());
  for (int i = 0; i < minions; ++i) {
    // Each realm-wide password is new again, as for the first minion of a realm.
    fake.Control("POST", "/_fake/vault/seed",
                 R"({"mount": "shared_services", "secrets": {"monitoring/prod": {"x": 1}}})");
    // The whole SanityCheck is timed as one span on this minion.
    auto checked = NewMinion(fake, c, n++, key);
    const auto t0 = Clock::now();
    if (auto st = checked->SanityCheck(); !st) Die(st.error().Text());
    wall.push_back(Ms(Clock::now() - t0));

    // The realm password is reseeded again, so the minion that runs the tasks one by one also
    // finds it new.
    fake.Control("POST", "/_fake/vault/seed",
                 R"({"mount": "shared_services", "secrets": {"monitoring/prod": {"x": 1}}})");
    auto alone = NewMinion(fake, c, n++, key);
    // get and update run outside the timed spans, so the sum counts only the five tasks
    // themselves.
    if (auto st = alone->get(); !st) Die(st.error().Text());
    // A wall time near max shows the tasks overlapping; a wall time near total shows them running
    // one after another.
    double total = 0, max = 0;
    for (std::size_t t = 0; t < tasks.size(); ++t) {
      const auto s0 = Clock::now();
      if (auto st = tasks[t].second(*alone); !st) Die(tasks[t].first + ": " + st.error().Text());
      const double ms = Ms(Clock::now() - s0);
      per_task[t].push_back(ms);
      total += ms;
      max = std::max(max, ms);
    }
    if (auto st = alone->update(); !st) Die(st.error().Text());
    longest.push_back(max);
    sum.push_back(total);
  }

  std::printf("SanityCheck of a new minion (%s), %d ms per Vault request, median of %d:\n",
              key.empty() ? "new 4096-bit Salt key" : "Salt key stored", latency, minions);
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    std::printf("  %-20s %9.1f ms alone\n", tasks[t].first.c_str(), Median(per_task[t]));
  }
  std::printf("  %-20s %9.1f ms\n  %-20s %9.1f ms\n  %-20s %9.1f ms\n", "SanityCheck wall",
              Median(wall), "longest task", Median(longest), "sum of tasks", Median(sum));
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number. The check below rejects that for the minion count,
  // but it lets a latency of 0 through.
  const int minions = argc > 1 ? std::atoi(argv[1]) : 5;
  const int latency = argc > 2 ? std::atoi(argv[2]) : 10;
  if (minions < 1 || latency < 0) Die("usage: vault_source_bench [minions] [latency_ms]");

  fakes::HttpFake fake("fake_vault.py");
  // Gives the fake a PKI mount and role, which getCert needs.
  fake.Control("POST", "/_fake/vault/pki", R"({"mount": "pki_prod", "roles": ["server"]})");
  fake.Control("POST", "/_fake/vault/approle",
               fmt::format(R"({{"role_id": "{}", "secret_id": "{}"}})", kRoleID, kSecretID));
  fake.Control("POST", "/_fake/vault/seed",
               R"({"mount": "secret", "secrets": {"minion/prod/seed": {"x": 1}}})");

  vault::Client c;
  c.AddLogger({&platform::Null()});
  c.App.BaseURL = fake.base_url();
  c.App.AppRole =
      vaultapp::AppRoleCreds{.RoleID = std::string(kRoleID), .SecretID = std::string(kSecretID)};
  c.MountPoint = "secret";
  c.DomainSuffix = "example.org";
  c.FallbackRealm = "prod";
  // Cleanup runs before Setup and before any latency is set, so neither pays the per-request
  // delay.
  if (auto st = c.Cleanup(); !st) Die(st.error().Text());
  if (auto st = c.Setup(); !st) Die(st.error().Text());
  fake.Config(fmt::format(R"({{"latency_ms": {}}})", latency));

  int n = 0;
  // An empty key makes each minion get a new Salt key; the second pass stores a 2048-bit private
  // key instead. Both passes share n, so the second pass's minions never reuse an id.
  Measure(fake, c, minions, latency, "", n);
  auto pair = vault::NewMinionKeypair(2048);
  if (!pair) Die(pair.error().Text());
  Measure(fake, c, minions, latency, pair->Private.Text, n);
  return 0;
}
