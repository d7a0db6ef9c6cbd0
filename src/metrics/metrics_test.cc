/*
 * Checks the process-wide counters through what Render prints. Each test scrapes before and after
 * it counts and compares single samples, so counts left by other tests do not matter. Samples
 * turns a scrape into a map from sample name and labels to value, and Delta reads the change of
 * one of them. The tests cover histogram buckets, upstream outcomes, held gauges through moves,
 * the Vault state, and counting from several threads while a scrape runs.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace varnhold::metrics {
namespace {

using namespace std::chrono_literals;

// Every sample of a scrape, keyed by its line up to the value; comments skipped.
std::map<std::string, double> Samples() {
  std::map<std::string, double> out;
  std::istringstream lines(Render());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#")) continue;
    // The value follows the last space, so a label value holding spaces stays in the key.
    const auto sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// The counts are process-wide: each test looks at what it changed.
double Delta(const std::map<std::string, double>& before, const std::string& key) {
  const auto now = Samples();
  const auto b = before.find(key);
  // A sample missing from the earlier scrape counts from 0; one missing from the later scrape
  // makes at() throw, which fails the test.
  return now.at(key) - (b == before.end() ? 0 : b->second);
}

class MetricsTest : public ::testing::Test {
 protected:
  // Counting starts off, and every test needs it on; the Held test switches it off only for a
  // moment.
  void SetUp() override { Enable(true); }
};

TEST_F(MetricsTest, QueryLatencyLandsInTheFirstBucketThatHoldsIt) {
  struct Case {
    Clock::duration took;
    std::string first_le;  // the smallest bucket that counts it
    std::string below_le;  // the bucket just under it, which must not
  };
  // Bounds are inclusive: 5ms falls in le="0.005", while 5001us passes that bound and lands in
  // le="0.01". 31s exceeds every finite bound (30 is the highest here), so only +Inf holds it.
  const Case cases[] = {
      {3ms, "0.005", "0.0025"},
      {40ms, "0.05", "0.025"},
      // A bound belongs to its bucket.
      {5ms, "0.005", "0.0025"},
      {5001us, "0.01", "0.005"},
      // A first lookup's seconds are told apart.
      {1500ms, "2", "1"},
      {2500ms, "3", "2"},
      {4s, "5", "3"},
      {31s, "+Inf", "30"},
  };
  for (const Case& c : cases) {
    const auto before = Samples();
    const auto end = Clock::now();
    // An explicit end makes the duration exact, so the sum can be checked to 1e-6.
    CountQuery(QueryKind::kRoster, QueryOutcome::kOk, end - c.took, end);
    auto bucket = [](const std::string& le) {
      return "varnhold_query_duration_seconds_bucket{kind=\"roster\",le=\"" + le + "\"}";
    };
    // Buckets are cumulative: the smallest bucket that holds the duration and +Inf both grow by
    // one, and the bucket under it not at all.
    EXPECT_EQ(Delta(before, bucket(c.first_le)), 1) << c.first_le;
    EXPECT_EQ(Delta(before, bucket("+Inf")), 1);
    EXPECT_EQ(Delta(before, bucket(c.below_le)), 0) << c.below_le;
    EXPECT_EQ(Delta(before, "varnhold_query_duration_seconds_count{kind=\"roster\"}"), 1);
    EXPECT_NEAR(Delta(before, "varnhold_query_duration_seconds_sum{kind=\"roster\"}"),
                std::chrono::duration<double>(c.took).count(), 1e-6);
    EXPECT_EQ(Delta(before, "varnhold_queries_total{kind=\"roster\",outcome=\"ok\"}"), 1);
  }
}

TEST_F(MetricsTest, UpstreamCallsCountOutcomeAndLeaveNothingInFlight) {
  const auto before = Samples();
  const std::string vault = "service=\"vault\"";
  {
    UpstreamCall call(Upstream::kVault, /*write=*/true);
    EXPECT_EQ(Delta(before, "varnhold_upstream_requests_in_flight{" + vault + "}"), 1);
    call.Done(OutcomeOfStatus(503));
    call.Done(UpstreamOutcome::k2xx);  // a second Done is ignored
  }
  { UpstreamCall never_done(Upstream::kVault, /*write=*/false); }
  { UpstreamCall not_counted(Upstream::kNone, false); }
  EXPECT_EQ(Delta(before, "varnhold_upstream_requests_in_flight{" + vault + "}"), 0);
  EXPECT_EQ(Delta(before, "varnhold_upstream_requests_total{" + vault +
                              ",method=\"write\",outcome=\"5xx\"}"),
            1);
  EXPECT_EQ(Delta(before, "varnhold_upstream_requests_total{" + vault +
                              ",method=\"read\",outcome=\"transport_error\"}"),
            1);
  // The count is two, not three: the Upstream::kNone call is not counted at all, while the read
  // that never finished is counted as a transport error.
  EXPECT_EQ(Delta(before, "varnhold_upstream_request_duration_seconds_count{" + vault + "}"), 2);

  // 401 and 403 are denied and 404 is not_found; every other 4xx, 405 and 429 among them, stays
  // k4xx.
  const std::pair<int, UpstreamOutcome> statuses[] = {
      {200, UpstreamOutcome::k2xx},      {204, UpstreamOutcome::k2xx},
      {304, UpstreamOutcome::k3xx},      {400, UpstreamOutcome::k4xx},
      {401, UpstreamOutcome::kDenied},   {403, UpstreamOutcome::kDenied},
      {404, UpstreamOutcome::kNotFound}, {405, UpstreamOutcome::k4xx},
      {429, UpstreamOutcome::k4xx},      {500, UpstreamOutcome::k5xx},
  };
  for (const auto& [status, outcome] : statuses) {
    EXPECT_EQ(OutcomeOfStatus(status), outcome) << status;
  }
  // Each outcome under its own label value.
  const std::pair<int, std::string> shown[] = {
      {403, "denied"}, {404, "not_found"}, {409, "4xx"}, {502, "5xx"}};
  const auto before_shown = Samples();
  for (const auto& [status, label] : shown) {
    // The temporary call is destroyed at the end of its statement, after Done, so it leaves
    // nothing in flight.
    UpstreamCall(Upstream::kNetbox, /*write=*/false).Done(OutcomeOfStatus(status));
  }
  for (const auto& [status, label] : shown) {
    const std::string netbox_read = R"(service="netbox",method="read",outcome=")" + label + "\"";
    EXPECT_EQ(Delta(before_shown, "varnhold_upstream_requests_total{" + netbox_read + "}"), 1)
        << status;
  }
}

TEST_F(MetricsTest, HeldCountsOnceThroughMovesAndNothingWhileOff) {
  const auto before = Samples();
  {
    Held a(Held::What::kConnection);
    Held b(std::move(a));
    Held c(Held::What::kConnection);
    // Move-assigning into c ends c's own hold and takes over b's. a and b, both moved from,
    // release nothing, so one connection stays counted.
    c = std::move(b);  // c's own hold ends here
    EXPECT_EQ(Delta(before, "varnhold_open_connections"), 1);
  }
  EXPECT_EQ(Delta(before, "varnhold_open_connections"), 0);

  // While counting is off, queries, cache events and Held all count nothing, and Start() returns a
  // zero time point without reading the clock.
  Enable(false);
  CountQuery(QueryKind::kInventory, QueryOutcome::kOk, Start());
  CountCache(CacheEvent::kHit);
  { Held off(Held::What::kWorker); }
  Enable(true);
  EXPECT_EQ(Delta(before, "varnhold_queries_total{kind=\"inventory\",outcome=\"ok\"}"), 0);
  EXPECT_EQ(Delta(before, "varnhold_cache_hits_total"), 0);
}

TEST_F(MetricsTest, VaultStateAndBuildVersionAsShown) {
  // A 503 whose body says Vault is sealed sets the gauge to 1.
  NoteVaultAnswer("v1/salt/data/x", 503, R"({"errors":["Vault is sealed"]})");
  EXPECT_EQ(Samples().at("varnhold_vault_sealed"), 1);
  // The seal-status answer and a 500 both leave it sealed; only the later 2xx on an ordinary path
  // clears it.
  NoteVaultAnswer("v1/sys/seal-status", 200, "{}");  // answers while sealed
  NoteVaultAnswer("v1/salt/data/x", 500, "{}");
  EXPECT_EQ(Samples().at("varnhold_vault_sealed"), 1);
  NoteVaultAnswer("v1/salt/data/x", 200, "{}");
  EXPECT_EQ(Samples().at("varnhold_vault_sealed"), 0);

  SetVaultTokenExpiry(std::chrono::system_clock::now() + 3600s);
  // The gauge shows seconds left, so a one-hour expiry reads close to 3600; the 5s tolerance
  // allows for time passing before the scrape.
  EXPECT_NEAR(Samples().at("varnhold_vault_token_expiry_seconds"), 3600, 5);

  // The label value shows the quote and the backslash escaped, so the sample stays one well-formed
  // line.
  SetBuildVersion("v1.2.3-\"odd\"\\");
  EXPECT_NE(Render().find(R"(varnhold_build_info{version="v1.2.3-\"odd\"\\"} 1)"),
            std::string::npos);
}

TEST_F(MetricsTest, ThreadsCountingWhileScrapedLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  const auto before = Samples();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        Held conn(Held::What::kConnection);
        CountQuery(QueryKind::kInventory, QueryOutcome::kUnknownMinion, Start());
        CountCache(CacheEvent::kJoin);
      }
    });
  }
  // Render runs on this thread while the workers count, and the totals must still come out exact.
  for (int i = 0; i < 20; ++i) (void)Render();
  for (auto& t : threads) t.join();
  const std::string kind = "kind=\"inventory\"";
  EXPECT_EQ(Delta(before, "varnhold_queries_total{" + kind + ",outcome=\"unknown_minion\"}"),
            kThreads * kEach);
  EXPECT_EQ(Delta(before, "varnhold_query_duration_seconds_count{" + kind + "}"), kThreads * kEach);
  EXPECT_EQ(Delta(before, "varnhold_cache_joins_total"), kThreads * kEach);
  EXPECT_EQ(Delta(before, "varnhold_open_connections"), 0);
}

}  // namespace
}  // namespace varnhold::metrics
