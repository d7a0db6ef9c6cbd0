// The monitoring shipped beside the server (examples/grafana-dashboard.json,
// examples/prometheus-alerts.yml and the series their promtool tests feed) against the real
// `varnhold-server` on the NetBox, Vault and licence fakes: every query asks only for metrics and
// label values a scrape of the server holds, and a revoked NetBox token shows in the scrape as
// the alert rules expect it (NetBox answers counted as denied, lookups as errors).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "codec/json.h"
#include "e2e/proc.h"
#include "e2e/scrape.h"
#include "server/sources/world_fixture.h"

namespace varnhold::e2e {
namespace {

using namespace std::chrono_literals;
using server::sources::testing::kDevice;
using server::sources::testing::kNetboxWorld;
using server::sources::testing::kVM;
using server::sources::testing::World;

double Requests(const fakes::HttpFake& fake) {
  return static_cast<double>(codec::ParseJson(fake.Stats())->Find("requests")->as_array().size());
}

class MonitoringE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = dir_ / "server.toml";
    // No record cache: every lookup goes to the services.
    WriteFile(path,
              "[server]\nsocket = \"server.sock\"\ncache_seconds = 0\n"
              "metrics_listen = \"127.0.0.1:0\"\n" +
                  world_.Toml() + "\n[roster.Defaults]\nUsername = \"salt\"\n");
    ::chmod(path.c_str(), 0600);
    server_ = std::make_unique<Background>(std::vector<std::string>{ServerBin(), "-c", path},
                                           dir_ / "server.log");
    ASSERT_TRUE(WaitForSocket(sock_, 20s)) << Log();
    address_ = MetricsAddress(Log());
    ASSERT_NE(address_, "") << Log();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Stop(SIGTERM), 0) << Log();
    }
  }

  ProcResult Client(std::vector<std::string> args) {
    std::vector<std::string> argv = {ClientBin(), "-s", sock_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProc(argv, {.cwd = dir_.path(), .timeout = 60s});
  }
  std::string Log() {
    return std::filesystem::exists(dir_ / "server.log") ? ReadFile(dir_ / "server.log") : "";
  }
  std::string ScrapeText() {
    HttpAnswer a = HttpRequest(address_, "GET", "/metrics");
    EXPECT_EQ(a.status, 200);
    return a.body;
  }

  World world_;
  TempDir dir_;
  std::string sock_ = dir_ / "server.sock";
  std::string address_;
  std::unique_ptr<Background> server_;
};

TEST_F(MonitoringE2E, DashboardAndAlertRulesAskOnlyForWhatTheServerExports) {
  ProcResult lookup = Client({std::string(kDevice)});
  ASSERT_EQ(lookup.status, 0) << lookup.err << Log();
  const std::string scrape = dir_ / "scrape.prom";
  WriteFile(scrape, ScrapeText());

  const std::string src = SourceDir();
  const ProcResult check = RunProc(
      {"/usr/bin/python3", src + "/tests/e2e/check_queries.py", "--scrape", scrape, "--dashboard",
       src + "/examples/grafana-dashboard.json", "--rules", src + "/examples/prometheus-alerts.yml",
       "--series", src + "/tests/e2e/prometheus-alerts-test.yml"},
      {.timeout = 60s});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // Each file was read and had queries to check.
  for (const std::string file :
       {"grafana-dashboard.json", "prometheus-alerts.yml", "prometheus-alerts-test.yml"}) {
    EXPECT_NE(check.out.find(file + ": "), std::string::npos) << file << "\n" << check.out;
  }

  // The checker is not blind: a name the server does not export, and a label value it never
  // shows, are each reported.
  const std::string bad = dir_ / "bad-rules.yml";
  WriteFile(bad, R"(groups:
  - name: bad
    rules:
      - alert: Misspelt
        expr: rate(varnhold_query_total[5m]) > 0
      - alert: NoSuchOutcome
        expr: rate(varnhold_upstream_requests_total{outcome=~"5xx|403"}[5m]) > 0
)");
  const ProcResult caught = RunProc(
      {"/usr/bin/python3", src + "/tests/e2e/check_queries.py", "--scrape", scrape, "--rules", bad},
      {.timeout = 60s});
  EXPECT_EQ(caught.status, 1) << caught.out << caught.err;
  EXPECT_NE(caught.out.find("varnhold_query_total is not a metric the server exports"),
            std::string::npos)
      << caught.out;
  EXPECT_NE(caught.out.find(R"(varnhold_upstream_requests_total{outcome="403"} is never exported)"),
            std::string::npos)
      << caught.out;
}

TEST_F(MonitoringE2E, RevokedNetboxTokenCountsAsDeniedAndNotFoundAsAnAnswer) {
  const std::vector<std::string> lookups[] = {
      {std::string(kDevice)}, {std::string(kVM)}, {"-d", "roster", "-r", "glob", "*.example.org"}};
  auto run_all = [&] {
    std::vector<int> statuses;
    for (const auto& args : lookups) statuses.push_back(Client(args).status);
    return statuses;
  };

  // A healthy run: Vault's 404s (empty folders, pillars nobody wrote) are answers.
  const std::string healthy0 = ScrapeText();
  EXPECT_EQ(run_all(), (std::vector<int>{0, 0, 0})) << Log();
  const std::string healthy1 = ScrapeText();

  // The NetBox token is revoked: NetBox now wants another one and answers 403 to every request.
  auto nb = codec::ParseJson(kNetboxWorld);
  nb->as_object().Set("token", std::string("a-token-the-server-does-not-have"));
  world_.netbox.Control("POST", "/_fake/seed", codec::ToJson(*nb, false));
  const double netbox_before = Requests(world_.netbox);
  EXPECT_EQ(run_all(), (std::vector<int>{1, 1, 1})) << Log();
  const double refused = Requests(world_.netbox) - netbox_before;
  ASSERT_GT(refused, 0);  // the fault was met
  const std::string revoked = ScrapeText();

  const std::vector<Scrape> s = ParseScrapes({healthy0, healthy1, revoked});
  ASSERT_EQ(s.size(), 3u);
  auto delta = [&](std::size_t from, std::string_view name,
                   const std::vector<std::string>& labels) {
    return s[from + 1].Sum(name, labels) - s[from].Sum(name, labels);
  };
  const std::string upstream = "varnhold_upstream_requests_total";
  const std::string queries = "varnhold_queries_total";
  EXPECT_EQ(delta(0, upstream, {"outcome=\"denied\""}), 0);
  EXPECT_GT(delta(0, upstream, {"service=\"vault\"", "outcome=\"not_found\""}), 0);
  EXPECT_EQ(delta(0, queries, {"outcome=\"error\""}), 0);

  EXPECT_EQ(delta(1, upstream, {"service=\"netbox\"", "outcome=\"denied\""}), refused);
  EXPECT_EQ(delta(1, upstream, {"service=\"netbox\""}), refused);
  EXPECT_EQ(delta(1, upstream, {"service=\"netbox\"", "outcome=\"4xx\""}), 0);
  EXPECT_EQ(delta(1, queries, {"kind=\"inventory\"", "outcome=\"error\""}), 2);
  EXPECT_EQ(delta(1, queries, {"kind=\"roster\"", "outcome=\"error\""}), 1);
  EXPECT_EQ(delta(1, queries, {"outcome=\"ok\""}), 0);
}

}  // namespace
}  // namespace varnhold::e2e
