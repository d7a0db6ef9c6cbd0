// The metrics endpoint of the real `varnhold-server` on the NetBox, Vault and licence fakes:
// scraped before and after a known sequence of queries, each scrape read by prometheus_client's
// parser, and the counters' changes checked exactly, the upstream ones against the requests the
// fakes logged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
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
using server::sources::testing::kUnknown;
using server::sources::testing::kVM;
using server::sources::testing::World;

// Requests each fake has logged so far, and how many of them went to a path holding `part`.
struct Logged {
  std::map<std::string, double> per_service;
  double vault_issue = 0;
  double vault_sign = 0;
};

Logged ReadLogs(const World& w) {
  Logged out;
  auto count = [](const fakes::HttpFake& f, std::string_view part = "") {
    auto stats = codec::ParseJson(f.Stats());
    double n = 0;
    for (const auto& r : stats->Find("requests")->as_array()) {
      if (r.Find("path")->as_string().find(part) != std::string::npos) ++n;
    }
    return n;
  };
  out.per_service = {
      {"netbox", count(w.netbox)}, {"vault", count(w.vault)}, {"licences", count(w.licences)}};
  out.vault_issue = count(w.vault, "/issue/");
  out.vault_sign = count(w.vault, "/sign/");
  return out;
}

double Requests(const fakes::HttpFake& fake) {
  return static_cast<double>(codec::ParseJson(fake.Stats())->Find("requests")->as_array().size());
}

class MetricsE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Stop(SIGTERM), 0) << Log();
    }
  }

  std::string WriteConfig(const std::string& server_lines) {
    const std::string path = dir_ / "server.toml";
    WriteFile(path, "[server]\nsocket = \"server.sock\"\nfetch_threads = 4\n" + server_lines +
                        (world_ ? world_->Toml() : "data_dir = \"minions\"\n") +
                        "\n[roster.Defaults]\nUsername = \"salt\"\n");
    ::chmod(path.c_str(), 0600);
    return path;
  }
  // No record cache: every lookup goes to the services.
  static constexpr std::string_view kNoCache = "cache_seconds = 0\n";
  // The server on the fakes.
  void Start(std::string_view cache = "cache_seconds = 60\n") {
    world_ = std::make_unique<World>();
    const std::string path = WriteConfig(std::string(cache) + "metrics_listen = \"127.0.0.1:0\"\n");
    server_ = std::make_unique<Background>(std::vector<std::string>{ServerBin(), "-c", path},
                                           dir_ / "server.log");
    ASSERT_TRUE(WaitForSocket(sock_, 20s)) << Log();
    address_ = MetricsAddress(Log());
    ASSERT_NE(address_, "") << Log();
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
    EXPECT_NE(a.head.find("text/plain; version=0.0.4"), std::string::npos) << a.head;
    return a.body;
  }
  // A scrape and the fakes' logs read with no upstream request in between (the token renewal
  // runs on its own clock): the logs are read again until they have not moved.
  std::pair<std::string, Logged> ScrapeWithLogs() {
    for (;;) {
      Logged before = ReadLogs(*world_);
      std::string text = ScrapeText();
      Logged after = ReadLogs(*world_);
      if (before.per_service == after.per_service) return {std::move(text), after};
    }
  }

  std::unique_ptr<World> world_;  // only where the test needs the fakes
  TempDir dir_;
  std::string sock_ = dir_ / "server.sock";
  std::string address_;
  std::unique_ptr<Background> server_;
};

TEST_F(MetricsE2E, CountersChangeExactlyByAKnownSequence) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto [text0, logs0] = ScrapeWithLogs();
  // The check before a reload binds beside the running server's port.
  {
    const std::string path = WriteConfig("metrics_listen = \"" + address_ + "\"\n");
    ProcResult check = RunProc({ServerBin(), "--check-config", "-c", path});
    EXPECT_EQ(check.status, 0) << check.err;
  }

  // The device twice (created in Vault, then from the cache), a minion nobody knows, the VM
  // while Vault fails once with 500, and a roster search.
  for (int i = 0; i < 2; ++i) {
    ProcResult r = Client({std::string(kDevice)});
    ASSERT_EQ(r.status, 0) << r.err << Log();
  }
  EXPECT_NE(Client({std::string(kUnknown)}).status, 0);
  world_->vault.Config(R"({"fail_status": 500, "fail_path": "db01", "fail_count": 1})");
  EXPECT_NE(Client({std::string(kVM)}).status, 0) << Log();
  ProcResult roster = Client({"-d", "roster", "-r", "glob", "*.example.org"});
  ASSERT_EQ(roster.status, 0) << roster.err << Log();

  auto [text1, logs1] = ScrapeWithLogs();
  const std::vector<Scrape> s = ParseScrapes({text0, text1});
  ASSERT_EQ(s.size(), 2u);
  auto delta = [&](std::string_view name, const std::vector<std::string>& labels = {}) {
    return s[1].Sum(name, labels) - s[0].Sum(name, labels);
  };

  struct Case {
    std::string name;
    std::vector<std::string> labels;
    double change;
  };
  const Case cases[] = {
      {"varnhold_queries_total", {"kind=\"inventory\"", "outcome=\"ok\""}, 2},
      {"varnhold_queries_total", {"kind=\"inventory\"", "outcome=\"unknown_minion\""}, 1},
      {"varnhold_queries_total", {"kind=\"inventory\"", "outcome=\"error\""}, 1},
      {"varnhold_queries_total", {"kind=\"roster\"", "outcome=\"ok\""}, 1},
      {"varnhold_queries_total", {}, 5},
      {"varnhold_query_duration_seconds_count", {"kind=\"inventory\""}, 4},
      {"varnhold_query_duration_seconds_count", {"kind=\"roster\""}, 1},
      {"varnhold_query_duration_seconds_bucket", {"kind=\"inventory\"", "le=\"+Inf\""}, 4},
      {"varnhold_cache_hits_total", {}, 1},
      {"varnhold_cache_misses_total", {}, 3},
      {"varnhold_cache_joins_total", {}, 0},
      {"varnhold_upstream_requests_total", {"service=\"vault\"", "outcome=\"5xx\""}, 1},
      {"varnhold_upstream_requests_total", {"outcome=\"transport_error\""}, 0},
      {"varnhold_upstream_requests_total", {"outcome=\"timeout\""}, 0},
      {"varnhold_vault_minions_created_total", {}, 1},
      {"varnhold_vault_certificates_total",
       {"how=\"issued\""},
       logs1.vault_issue - logs0.vault_issue},
      {"varnhold_vault_certificates_total",
       {"how=\"signed\""},
       logs1.vault_sign - logs0.vault_sign},
      {"varnhold_config_reloads_total", {}, 0},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& l : c.labels) shown += l + " ";
    EXPECT_EQ(delta(c.name, c.labels), c.change) << c.name << " " << shown;
  }
  // Every request a fake logged is counted under its service, and nothing else.
  for (const auto& [service, logged] : logs1.per_service) {
    EXPECT_EQ(delta("varnhold_upstream_requests_total", {"service=\"" + service + "\""}),
              logged - logs0.per_service.at(service))
        << service;
    EXPECT_EQ(
        delta("varnhold_upstream_request_duration_seconds_count", {"service=\"" + service + "\""}),
        logged - logs0.per_service.at(service))
        << service;
    EXPECT_EQ(s[1].Sum("varnhold_upstream_requests_in_flight", {"service=\"" + service + "\""}), 0);
  }
  EXPECT_GT(delta("varnhold_vault_generated_secrets_total"), 0);
  EXPECT_GT(s[1].Sum("varnhold_cache_entries"), 0);
  // The new device's lookup lists the realms three times (before and after creating it): once
  // from Vault, then from the shared-object cache.
  EXPECT_GT(delta("varnhold_shared_cache_misses_total"), 0);
  EXPECT_GE(delta("varnhold_shared_cache_hits_total"), 2);
  EXPECT_GT(s[1].Sum("varnhold_shared_cache_entries"), 0);

  // What the start left: one login, an unsealed Vault, the build and the start time.
  EXPECT_EQ(s[0].Sum("varnhold_vault_logins_total", {"outcome=\"ok\""}), 1);
  EXPECT_EQ(s[0].Sum("varnhold_vault_sealed"), 0);
  EXPECT_EQ(s[0].Sum("varnhold_build_info"), 1);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(s[0].Sum("varnhold_start_time_seconds"), now, 600);

  // Every family the man page documents, with its type.
  const std::map<std::string, std::string> families = {
      {"varnhold_queries", "counter"},
      {"varnhold_query_duration_seconds", "histogram"},
      {"varnhold_cache_hits", "counter"},
      {"varnhold_cache_misses", "counter"},
      {"varnhold_cache_joins", "counter"},
      {"varnhold_cache_entries", "gauge"},
      {"varnhold_shared_cache_hits", "counter"},
      {"varnhold_shared_cache_misses", "counter"},
      {"varnhold_shared_cache_joins", "counter"},
      {"varnhold_shared_cache_entries", "gauge"},
      {"varnhold_upstream_requests", "counter"},
      {"varnhold_upstream_request_duration_seconds", "histogram"},
      {"varnhold_upstream_requests_in_flight", "gauge"},
      {"varnhold_vault_logins", "counter"},
      {"varnhold_vault_token_renewals", "counter"},
      {"varnhold_vault_token_expiry_seconds", "gauge"},
      {"varnhold_vault_sealed", "gauge"},
      {"varnhold_vault_minions_created", "counter"},
      {"varnhold_vault_certificates", "counter"},
      {"varnhold_vault_generated_secrets", "counter"},
      {"varnhold_open_connections", "gauge"},
      {"varnhold_workers_busy", "gauge"},
      {"varnhold_fetch_threads_busy", "gauge"},
      {"varnhold_events", "counter"},
      {"varnhold_event_dropped_records", "counter"},
      {"varnhold_config_reloads", "counter"},
      {"varnhold_build_info", "gauge"},
      {"varnhold_start_time_seconds", "gauge"},
  };
  EXPECT_EQ(s[1].families, families);

  // Nothing but GET /metrics.
  EXPECT_EQ(HttpRequest(address_, "GET", "/").status, 404);
  EXPECT_EQ(HttpRequest(address_, "GET", "/metrics/x").status, 404);
  EXPECT_EQ(HttpRequest(address_, "POST", "/metrics").status, 404);
}

TEST_F(MetricsE2E, BadListenAddressFailsTheCheckAndTheStart) {
  // A port in use: held by a listener of this test.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  struct Case {
    std::string address;
    std::string says;
  };
  const Case cases[] = {
      {busy, "server.metrics_listen: cannot listen on " + busy + ": Address already in use"},
      {"localhost:9469", "server.metrics_listen must be a numeric address and port"},
      {"127.0.0.1", "server.metrics_listen must be a numeric address and port"},
      {"127.0.0.1:65536", "server.metrics_listen must be a numeric address and port"},
      {"[::1:9469", "server.metrics_listen must be a numeric address and port"},
  };
  for (const Case& c : cases) {
    const std::string path = WriteConfig("metrics_listen = \"" + c.address + "\"\n");
    ProcResult check = RunProc({ServerBin(), "--check-config", "-c", path});
    EXPECT_EQ(check.status, 1) << c.address;
    EXPECT_NE(check.err.find(c.says), std::string::npos) << c.address << ": " << check.err;
    // The start reads the same setting: one case of each kind is enough.
    if (&c - cases > 1) continue;
    ProcResult start = RunProc({ServerBin(), "-c", path});
    EXPECT_EQ(start.status, 2) << c.address;
    EXPECT_NE(start.err.find(c.says), std::string::npos) << c.address << ": " << start.err;
    EXPECT_FALSE(std::filesystem::exists(sock_)) << c.address;
  }
  ::close(fd);
}

// The monitoring shipped beside the server (examples/grafana-dashboard.json,
// examples/prometheus-alerts.yml and the series their promtool tests feed): every query asks only
// for metrics and label values a scrape of the server holds, and a revoked NetBox token shows in
// the scrape as the alert rules expect it (NetBox answers counted as denied, lookups as errors).

TEST_F(MetricsE2E, DashboardAndAlertRulesAskOnlyForWhatTheServerExports) {
  ASSERT_NO_FATAL_FAILURE(Start(kNoCache));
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

TEST_F(MetricsE2E, RevokedNetboxTokenCountsAsDeniedAndNotFoundAsAnAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start(kNoCache));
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
  world_->netbox.Control("POST", "/_fake/seed", codec::ToJson(*nb, false));
  const double netbox_before = Requests(world_->netbox);
  EXPECT_EQ(run_all(), (std::vector<int>{1, 1, 1})) << Log();
  const double refused = Requests(world_->netbox) - netbox_before;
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
