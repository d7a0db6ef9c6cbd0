// ReadRecursive of 1,000 secrets in a tree of depth 3 (10 x 10 x 10) on the fake Vault with
// 5 ms of latency per request: wall time against the ideal (depth x latency x 1000 / bound)
// and the peak of requests in flight that the fake saw, which must stay within the bound.
//
// A plain timed main (the fake is a separate process, so per-iteration timing by Google
// Benchmark would add nothing). Prints one line per run and a summary; never fails a build.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/json.h"
#include "fakes/http_fake.h"
#include "platform/logger.h"
#include "vaultapp/client.h"

namespace {

constexpr int kFanOut = 10;  // 10 x 10 x 10 = 1,000 secrets
constexpr int kLatencyMs = 5;
constexpr int kRuns = 5;

std::string TreeJson() {
  std::string out = "{";
  for (int i = 0; i < kFanOut; ++i) {
    for (int j = 0; j < kFanOut; ++j) {
      for (int k = 0; k < kFanOut; ++k) {
        if (out.size() > 1) out += ',';
        out += "\"bench/f" + std::to_string(i) + "/g" + std::to_string(j) + "/s" +
               std::to_string(k) + "\": {\"v\": " + std::to_string(k) + "}";
      }
    }
  }
  return out + "}";
}

}  // namespace

int main() {
  using namespace varnhold;
  fakes::HttpFake fake("fake_vault.py");
  const std::string role = "6a1f4f4e-2a59-4b7e-8a59-2f0b0c3b7b11";
  const std::string secret = "0f3e2b9a-6c1d-4e8f-9a7b-5c4d3e2f1a0b";
  fake.Control("POST", "/_fake/vault/approle",
               R"({"role_id": ")" + role + R"(", "secret_id": ")" + secret + "\"}");
  fake.Control("POST", "/_fake/vault/seed", R"({"mount": "kv", "secrets": )" + TreeJson() + "}");

  vaultapp::Client vc;
  vc.AddLogger({&platform::Null()});
  vc.BaseURL = fake.base_url();
  vc.AppRole = vaultapp::AppRoleCreds{.RoleID = role, .SecretID = secret};
  if (auto st = vc.Setup(); !st) {
    std::fprintf(stderr, "setup: %s\n", st.error().Text().c_str());
    return 1;
  }
  const std::size_t bound = *vc.MaxInFlight;
  const double ideal_ms = 3.0 * kLatencyMs * 1000.0 / static_cast<double>(bound);
  fake.Config(R"({"latency_ms": )" + std::to_string(kLatencyMs) + "}");

  std::vector<double> walls;
  int worst_peak = 0;
  for (int run = 0; run < kRuns; ++run) {
    fake.Reset();
    fake.Config(R"({"latency_ms": )" + std::to_string(kLatencyMs) + "}");
    auto start = std::chrono::steady_clock::now();
    auto got = vc.ReadRecursive("kv", "bench");
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!got || got->size() != 1000) {
      std::fprintf(stderr, "run %d: %s\n", run,
                   got ? ("read " + std::to_string(got->size()) + " secrets").c_str()
                       : got.error().Text().c_str());
      return 1;
    }
    auto stats = codec::ParseJson(fake.Stats());
    int peak = std::stoi(stats->Find("peak_in_flight")->as_number().text);
    std::size_t requests = stats->Find("requests")->as_array().size();
    worst_peak = std::max(worst_peak, peak);
    walls.push_back(ms);
    std::printf("run %d: %.0f ms for %zu requests, peak in flight %d (bound %zu)\n", run, ms,
                requests, peak, bound);
  }
  std::sort(walls.begin(), walls.end());
  std::printf(
      "vault_recursive: 1000 secrets, depth 3, %d ms latency: median %.0f ms, best %.0f ms; "
      "ideal %.0f ms (median/ideal %.2f); peak in flight %d <= %zu: %s\n",
      kLatencyMs, walls[walls.size() / 2], walls.front(), ideal_ms,
      walls[walls.size() / 2] / ideal_ms, worst_peak, bound,
      static_cast<std::size_t>(worst_peak) <= bound ? "yes" : "NO");
  return 0;
}
