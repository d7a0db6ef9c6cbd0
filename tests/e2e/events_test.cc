// The real `varnhold-server` told of NetBox changes by the fake NetBox's signed webhooks, with
// records cached for an hour: each change shows in the next lookup of every minion it concerns,
// the others are still answered from the cache, refused requests change nothing, and a change
// during a lookup of its minion keeps that lookup's record out of the cache.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "codec/json.h"
#include "e2e/proc.h"
#include "e2e/scrape.h"
#include "server/sources/world_fixture.h"

namespace varnhold::e2e {
namespace {

using namespace std::chrono_literals;
using server::sources::testing::At;
using server::sources::testing::World;
using server::sources::testing::WorldTest;

// Written to webhook.secret for the server and handed to the fake NetBox, so every delivery it
// sends is signed with it; TearDown fails if the server log ever contains it.
constexpr std::string_view kSecret = "whsec-4d1c9a7e0b3f6a2d8c5e";
constexpr std::string_view kWeb01 = "web01.prod.example.org";
constexpr std::string_view kWeb02 = "web02.prod.example.org";
// The name web02's device takes in the rename step; it is not looked up before that step, so its
// first lookup has nothing cached to drop.
constexpr std::string_view kWeb03 = "web03.prod.example.org";
constexpr std::string_view kApp01 = "app01.prod.example.org";
// A VM that no step concerns, so every step checks that it is still answered from the cache.
constexpr std::string_view kDb01 = "db01.dev.example.org";

// Three devices and a VM over two sites; web01 and web02 have tenants of different groups.
constexpr char kSite[] = R"({
  "devices": [
    {"id": 7, "name": "web01.prod.example.org",
     "primary_ip4": {"id": 33, "family": 4, "address": "192.0.2.10/24"},
     "tenant": {"id": 1, "name": "acme", "url": "{base}/tenancy/tenants/1/"},
     "custom_fields": {"salt_roles": ["web.frontend"]}},
    {"id": 9, "name": "web02.prod.example.org",
     "primary_ip4": {"id": 34, "family": 4, "address": "192.0.2.11/24"},
     "tenant": {"id": 2, "name": "umbrella", "url": "{base}/tenancy/tenants/2/"},
     "custom_fields": {}},
    {"id": 10, "name": "app01.prod.example.org",
     "primary_ip4": {"id": 35, "family": 4, "address": "198.51.100.10/24"},
     "custom_fields": {}}],
  "vms": [{"id": 8, "name": "db01.dev.example.org",
    "primary_ip4": {"id": 41, "family": 4, "address": "10.9.0.5/24"},
    "custom_fields": {"salt_roles": ["db"]}}],
  "interfaces": [{"id": 21, "name": "eth0", "device": {"id": 7}},
                 {"id": 22, "name": "eth0", "device": {"id": 9}},
                 {"id": 23, "name": "eth0", "device": {"id": 10}}],
  "vm_interfaces": [{"id": 51, "name": "ens3", "virtual_machine": {"id": 8}}],
  "ip_addresses": [
    {"id": 33, "address": "192.0.2.10/24", "family": {"value": 4, "label": "IPv4"},
     "assigned_object_type": "dcim.interface", "assigned_object_id": 21},
    {"id": 36, "address": "192.0.2.30/24", "family": {"value": 4, "label": "IPv4"},
     "assigned_object_type": "dcim.interface", "assigned_object_id": 21},
    {"id": 34, "address": "192.0.2.11/24", "family": {"value": 4, "label": "IPv4"},
     "assigned_object_type": "dcim.interface", "assigned_object_id": 22},
    {"id": 35, "address": "198.51.100.10/24", "family": {"value": 4, "label": "IPv4"},
     "assigned_object_type": "dcim.interface", "assigned_object_id": 23},
    {"id": 37, "address": "198.51.100.11/24", "family": {"value": 4, "label": "IPv4"},
     "assigned_object_type": "dcim.interface", "assigned_object_id": 23},
    {"id": 41, "address": "10.9.0.5/24", "family": {"value": 4, "label": "IPv4"},
     "assigned_object_type": "virtualization.vminterface", "assigned_object_id": 51}],
  "prefixes": [
    {"id": 3, "prefix": "192.0.2.0/24", "site": {"id": 1, "url": "{base}/dcim/sites/1/"},
     "custom_fields": {}},
    {"id": 4, "prefix": "10.9.0.0/24", "site": {"id": 1, "url": "{base}/dcim/sites/1/"},
     "custom_fields": {}},
    {"id": 5, "prefix": "198.51.100.0/24", "site": {"id": 2, "url": "{base}/dcim/sites/2/"},
     "custom_fields": {}}],
  "sites": [{"id": 1, "name": "dc1", "custom_fields": {"dns_servers": "192.0.2.53"}},
            {"id": 2, "name": "dc2", "custom_fields": {"dns_servers": "198.51.100.53"}}],
  "tenants": [
    {"id": 1, "name": "acme", "url": "{base}/tenancy/tenants/1/",
     "group": {"id": 11, "name": "tgroup-eu", "url": "{base}/tenancy/tenant-groups/11/"}},
    {"id": 2, "name": "umbrella", "url": "{base}/tenancy/tenants/2/",
     "group": {"id": 12, "name": "tgroup-us", "url": "{base}/tenancy/tenant-groups/12/"}}],
  "tenant_groups": [{"id": 11, "name": "tgroup-eu", "url": "{base}/tenancy/tenant-groups/11/"},
                    {"id": 12, "name": "tgroup-us", "url": "{base}/tenancy/tenant-groups/12/"}]
})";

// Lowercase hex, two digits per byte with the high nibble first: a byte 0xA7 gives "a7". An n of 0
// gives the empty string.
std::string Hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// The X-Hook-Signature NetBox sends with `body`.
std::string Sign(std::string_view secret, std::string_view body) {
  // Sized for the largest digest; HMAC stores the real length in len (64 bytes for SHA-512), so
  // only those bytes reach Hex, giving 128 hex digits.
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  // The MAC covers the exact body bytes, so a changed byte or an added trailing space gives a
  // different signature.
  HMAC(EVP_sha512(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac.data(), &len);
  return Hex(mac.data(), len);
}

// Each test calls Start itself, because SetUp only prepares NetBox's data and the paths; server_
// stays null until Start runs.
class EventsE2E : public WorldTest {
 protected:
  void SetUp() override {
    // The world is seeded first, and then NetBox's data is replaced by kSite, carrying the world's
    // NetBox token.
    world().Seed();
    auto nb = codec::ParseJson(kSite);
    nb->as_object().Set("token", std::string(server::sources::testing::kNetboxToken));
    world().netbox.Control("POST", "/_fake/seed", codec::ToJson(*nb, false));
    sock_ = dir_ / "server.sock";
  }
  // The log is read only after the server has stopped, so its last lines are searched too.
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Stop(SIGTERM), 0) << Log();
    }
    const std::string log = Log();
    for (auto secret : World::Secrets()) EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(log.find(kSecret), std::string::npos) << "the server log shows the webhook secret";
  }
  // Runs the server with records cached for an hour and the webhook listener on a free port,
  // and points the fake NetBox's webhooks at it.
  void Start() {
    // The secret file is created with mode 0600 before the config that names it.
    WriteFile(dir_ / "webhook.secret", std::string(kSecret) + "\n");
    ::chmod((dir_ / "webhook.secret").c_str(), 0600);
    std::string sources = world().Toml("-");
    const std::string table = "[sources.netbox]\n";
    // Puts the key right after the [sources.netbox] header, so it belongs to that table whatever
    // keys follow.
    sources.insert(sources.find(table) + table.size(), "WebhookSecretFile = \"webhook.secret\"\n");
    const std::string path = dir_ / "server.toml";
    // An hour of caching means any new NetBox request during a test comes from an event, never
    // from expiry. Port 0 lets the system choose both listeners' ports; the webhook port is read
    // back from the log below.
    WriteFile(path,
              "[server]\nsocket = \"server.sock\"\nfetch_threads = 4\ncache_seconds = 3600\n"
              "events_listen = \"127.0.0.1:0\"\nmetrics_listen = \"127.0.0.1:0\"\n" +
                  sources);
    ::chmod(path.c_str(), 0600);
    server_ = std::make_unique<Background>(std::vector<std::string>{ServerBin(), "-l", "-c", path},
                                           dir_ / "server.log");
    // The socket shows up once the server is serving, so the webhook line is expected in the log
    // by then.
    ASSERT_TRUE(WaitForSocket(sock_, 20s)) << Log();
    static const std::regex re(R"(Taking NetBox webhooks on http://([0-9.]+:[0-9]+)/netbox)");
    std::smatch m;
    const std::string log = Log();
    ASSERT_TRUE(std::regex_search(log, m, re)) << log;
    // The captured host:port, used for direct requests and for the webhook URL.
    events_ = m[1].str();
    // From here on, every change made through /_fake/change is delivered, signed with kSecret, to
    // the server's /netbox endpoint.
    world().netbox.Control(
        "POST", "/_fake/webhook",
        fmt::format(R"({{"url": "http://{}/netbox", "secret": "{}"}})", events_, kSecret));
  }
  ProcResult Lookup(std::string_view id) {
    // "--" ends the options, so the minion ID is always taken as an argument.
    return RunProc({ClientBin(), "-s", sock_, "--", std::string(id)},
                   {.cwd = dir_.path(), .timeout = 60s});
  }
  std::string Log() {
    // Empty until the server has written its log, so TearDown works even when Start never ran.
    return std::filesystem::exists(dir_ / "server.log") ? ReadFile(dir_ / "server.log") : "";
  }
  // NetBox requests so far that looked a minion up by name.
  int NameLookups(std::string_view id) {
    // The count covers every request since seeding, so the tests compare it before and after an
    // action rather than reading its absolute value.
    int n = 0;
    auto stats = codec::ParseJson(world().netbox.Stats());
    for (const auto& r : stats->Find("requests")->as_array()) {
      if (r.Find("method")->as_string() == "GET" &&
          r.Find("query")->as_string().find("name=" + std::string(id)) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  // The receiver's status of every webhook the fake sent.
  std::vector<int> Deliveries() {
    // Deliveries come in the order they were sent, so back() is the latest.
    std::vector<int> out;
    auto state = codec::ParseJson(world().netbox.Control("GET", "/_fake/webhook"));
    for (const auto& d : state->Find("deliveries")->as_array()) {
      out.push_back(std::stoi(d.Find("status")->as_number().text));
    }
    return out;
  }
  double Metric(std::string_view name, const std::vector<std::string>& labels = {}) {
    const HttpAnswer a = HttpRequest(MetricsAddress(Log()), "GET", "/metrics");
    // The metrics address is read from the log on each call, and Sum adds every sample of name
    // whose labels include all of those given.
    return ParseScrapes({a.body})[0].Sum(name, labels);
  }

  // Holds the socket, config, secret file and log, so relative paths in the config resolve here.
  TempDir dir_;
  std::string sock_;
  std::string events_;
  std::unique_ptr<Background> server_;
};

TEST_F(EventsE2E, EachChangeShowsInTheMinionsItConcernsAndNoOthers) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<std::string> live = {std::string(kWeb01), std::string(kWeb02), std::string(kApp01),
                                   std::string(kDb01)};
  // Puts every live minion in the cache, so that later lookups of minions a step does not concern
  // must not reach NetBox.
  for (const auto& id : live) ASSERT_EQ(Lookup(id).status, 0) << id << "\n" << Log();

  struct Expect {
    std::string_view minion;
    // What its record now holds: `value` at the dotted `path`, or anywhere when `path` is empty.
    // Empty `value`: the minion is unknown now.
    std::string_view path;
    std::string_view value;
    std::string_view gone;  // a text it no longer holds
  };
  struct Step {
    std::string_view what;
    std::string_view collection;  // of the fake NetBox
    int id;
    std::string_view set;  // the fields changed
    // Every live minion missing from this list must be answered again without a new name lookup.
    std::vector<Expect> concerned;
  };
  // The steps build on each other. Step three moves address 37 from app01's interface 23 to
  // web01's interface 21, leaving web01 with addresses 33, 36 and 37, so the moved one is third.
  // Step four renames device 9, and the loop then swaps web03 in for web02. Site 2's prefix covers
  // app01's addresses and, after step three, one of web01's, so step six concerns both.
  const std::vector<Step> steps = {
      {"a changed primary address",
       "devices",
       7,
       R"({"primary_ip4": {"id": 36, "family": 4, "address": "192.0.2.30/24"}})",
       {{kWeb01, "netbox.primary_ip4.address", "192.0.2.30/24", ""}}},
      {"an interface renamed",
       "interfaces",
       22,
       R"({"name": "ens9"})",
       {{kWeb02, "netbox.net_ifaces.0.name", "ens9", ""}}},
      {"an address moved to another device",
       "ip_addresses",
       37,
       R"({"assigned_object_id": 21})",
       {{kWeb01, "netbox.net_ifaces.0.addresses.2.address", "198.51.100.11/24", ""},
        {kApp01, "", "198.51.100.10/24", "198.51.100.11/24"}}},
      {"a device renamed",
       "devices",
       9,
       R"({"name": "web03.prod.example.org"})",
       {{kWeb02, "", "", ""}, {kWeb03, "netbox.name", "web03.prod.example.org", ""}}},
      {"a tenant's group changed",
       "tenants",
       1,
       R"({"group": {"id": 12, "name": "tgroup-us", "url": "{base}/tenancy/tenant-groups/12/"}})",
       {{kWeb01, "netbox.tenant.group.name", "tgroup-us", "tgroup-eu"}}},
      {"a site's DNS servers changed",
       "sites",
       2,
       R"({"custom_fields": {"dns_servers": "198.51.100.54"}})",
       {{kWeb01, "", "198.51.100.54", "198.51.100.53"},
        {kApp01, "", "198.51.100.54", "198.51.100.53"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::map<std::string, int> before;
    for (const auto& id : live) before[id] = NameLookups(id);
    // Counted before the change, so exactly one new delivery can be required.
    const std::size_t sent = Deliveries().size();
    // The fake announces it before it answers.
    (void)world().netbox.Control("POST", "/_fake/change",
                                 fmt::format(R"({{"collection": "{}", "id": {}, "set": {}}})",
                                             step.collection, step.id, step.set));
    // The delivery is recorded by the time the change call has returned.
    const std::vector<int> delivered = Deliveries();
    ASSERT_EQ(delivered.size(), sent + 1);
    EXPECT_EQ(delivered.back(), 200) << Log();

    for (const Expect& e : step.concerned) {
      const ProcResult r = Lookup(e.minion);
      // An empty value means the minion must now be unknown: exit status 1 and the not-found text.
      if (e.value.empty()) {
        EXPECT_EQ(r.status, 1) << e.minion << " is still answered:\n" << r.out;
        EXPECT_NE(r.out.find("unable to find minion"), std::string::npos) << r.out;
        continue;
      }
      ASSERT_EQ(r.status, 0) << e.minion << ": " << r.err << "\n" << Log();
      if (e.path.empty()) {
        EXPECT_NE(r.out.find(e.value), std::string::npos) << e.minion << ":\n" << r.out;
      } else {
        auto record = codec::ParseJson(r.out);
        ASSERT_TRUE(record) << r.out;
        const codec::Value at = At(*record, e.path);
        EXPECT_EQ(at.is_string() ? at.as_string() : "<none>", e.value) << e.minion << ":\n"
                                                                       << r.out;
      }
      if (!e.gone.empty()) {
        EXPECT_EQ(r.out.find(e.gone), std::string::npos) << e.minion << ":\n" << r.out;
      }
    }
    // A concerned minion's lookup above must have asked NetBox again; any other minion is looked
    // up now, and its count must stay the same.
    for (const auto& id : live) {
      const bool concerned = std::any_of(step.concerned.begin(), step.concerned.end(),
                                         [&](const Expect& e) { return e.minion == id; });
      if (concerned) {
        EXPECT_GT(NameLookups(id), before[id]) << id << " was answered without asking NetBox";
        continue;
      }
      ASSERT_EQ(Lookup(id).status, 0) << id;
      EXPECT_EQ(NameLookups(id), before[id]) << id << " was assembled again";
    }
    // Once web02 is renamed, web03 takes its place among the live minions, so later steps check
    // web03's cache entry and no longer look up web02.
    if (step.collection == "devices" && step.id == 9) {
      std::replace(live.begin(), live.end(), std::string(kWeb02), std::string(kWeb03));
    }
  }
  // Each of the six steps is one applied event.
  EXPECT_EQ(Metric("varnhold_events_total", {"outcome=\"applied\""}), double(steps.size()));
  // Records dropped per step: 1, 1, 2, 1, 1, 2. Step four drops only web02, because web03 was
  // never cached, so the total is 8.
  EXPECT_GE(Metric("varnhold_event_dropped_records_total"), 8.0);
}

TEST_F(EventsE2E, RefusedRequestsChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Lookup(kWeb01).status, 0) << Log();
  const int asked = NameLookups(kWeb01);

  // A device-7 update that would drop web01's cached record if it were applied.
  const std::string body = fmt::format(
      R"({{"event": "updated", "timestamp": "2026-12-17T21:00:00+00:00", "model": "device",
          "username": "admin", "request_id": "5b0e3a1c-2f4d-4c6b-9e8a-7d1f0c2b3a4e",
          "data": {{"id": 7, "name": "{}"}}, "snapshots": {{"prechange": null,
          "postchange": {{"id": 7, "name": "{}"}}}}}})",
      kWeb01, kWeb01);
  std::string changed = body;
  // One byte changes while the signature of the original body is reused.
  changed[changed.find("admin")] = 'A';
  const std::string other = body + " ";
  // 2 << 20 is 2 MiB of spaces.
  const std::string huge(2 << 20, ' ');
  // The same in chunks of 64 KiB, without a length the server could refuse it by.
  std::string chunked;
  // 2 MiB in 64 KiB pieces gives 32 chunks, each with the size line "10000" in hex, and a
  // zero-size chunk ends the body.
  for (std::size_t at = 0; at < huge.size(); at += 65536) {
    chunked += fmt::format("{:x}\r\n{}\r\n", 65536, huge.substr(at, 65536));
  }
  chunked += "0\r\n\r\n";
  auto sig = [](std::string_view s) { return "X-Hook-Signature: " + std::string(s); };

  struct Case {
    std::string_view what;
    std::string_view method;
    std::string_view path;
    const std::string* body;
    std::vector<std::string> headers;
    int status;  // 0: the connection closed without an answer
  };
  const std::string wrong_secret_sig = Sign("not-the-secret", body);
  // Nine cases; wrong paths and methods count as refused too, as checked below.
  const std::vector<Case> cases = {
      {"no signature", "POST", "/netbox", &body, {}, 403},
      {"a wrong signature", "POST", "/netbox", &body, {sig(wrong_secret_sig)}, 403},
      {"a signature of another body", "POST", "/netbox", &body, {sig(Sign(kSecret, other))}, 403},
      {"a replayed body with a changed byte",
       "POST",
       "/netbox",
       &changed,
       {sig(Sign(kSecret, body))},
       403},
      {"a signature that is no hex", "POST", "/netbox", &body, {sig(std::string(128, 'z'))}, 403},
      {"2 MB", "POST", "/netbox", &huge, {sig(Sign(kSecret, huge))}, 413},
      {"2 MB in chunks",
       "POST",
       "/netbox",
       &chunked,
       {sig(Sign(kSecret, huge)), "Transfer-Encoding: chunked"},
       0},  // closed at the limit
      {"GET", "GET", "/netbox", nullptr, {}, 405},
      {"another path", "POST", "/hooks/netbox", &body, {sig(Sign(kSecret, body))}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> headers = c.headers;
    headers.push_back("Content-Type: application/json");
    // A null body is sent as an empty one.
    const HttpAnswer a =
        HttpRequest(events_, c.method, c.path, c.body ? *c.body : std::string_view(), headers);
    EXPECT_EQ(a.status, c.status) << a.head;
    ASSERT_EQ(Lookup(kWeb01).status, 0);
    // After each refused request, web01 must still be served from the cache.
    EXPECT_EQ(NameLookups(kWeb01), asked) << "the record was dropped";
  }
  // Every case counts once as refused, including the 404, the 405 and the closed connection.
  EXPECT_EQ(Metric("varnhold_events_total", {"outcome=\"refused\""}), double(cases.size()));
  EXPECT_EQ(Metric("varnhold_event_dropped_records_total"), 0.0);

  // Signed, and still not a webhook body: refused too. Another model: taken and ignored.
  const std::string bad = R"({"model": "device", "event": "updated", "data": {"name": 3}})";
  EXPECT_EQ(HttpRequest(events_, "POST", "/netbox", bad, {sig(Sign(kSecret, bad))}).status, 400);
  const std::string rack =
      R"({"model": "rack", "event": "updated", "data": {"id": 7, "name": "r1"}})";
  // A model the server does not act on: taken with 204, and nothing is dropped.
  EXPECT_EQ(HttpRequest(events_, "POST", "/netbox", rack, {sig(Sign(kSecret, rack))}).status, 204);
  ASSERT_EQ(Lookup(kWeb01).status, 0);
  EXPECT_EQ(NameLookups(kWeb01), asked);

  // The same body signed right is applied: what was refused would have dropped the record.
  const HttpAnswer ok = HttpRequest(events_, "POST", "/netbox", body, {sig(Sign(kSecret, body))});
  EXPECT_EQ(ok.status, 200) << ok.head;
  // The answer reports how many cached records the event dropped: here web01's.
  EXPECT_EQ(ok.body, "{\"dropped\": 1}\n");
  ASSERT_EQ(Lookup(kWeb01).status, 0);
  // Dropping the record makes the next lookup ask NetBox exactly once.
  EXPECT_EQ(NameLookups(kWeb01), asked + 1);
  const std::string log = Log();
  EXPECT_NE(log.find("NetBox device updated 7: dropped 1 records."), std::string::npos) << log;
  // Only a summary is logged; the timestamp that appears only in the body must not appear in the
  // log.
  EXPECT_EQ(log.find("2026-12-17T21:00:00"), std::string::npos) << "the log shows the body";
}

TEST_F(EventsE2E, ChangeDuringALookupKeepsItsOlderRecordOutOfTheCache) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The lookup has read the device and waits for its interfaces.
  world().netbox.Config(R"({"hang_path": "^/api/dcim/interfaces/"})");
  auto slow = std::async(std::launch::async, [&] { return Lookup(kWeb01); });
  // Polls NetBox's request log until the held interfaces request shows that the lookup reached
  // that point.
  const bool held = WaitUntil(
      [] {
        const auto stats = codec::ParseJson(world().netbox.Stats());
        for (const auto& r : stats->Find("requests")->as_array()) {
          if (r.Find("path")->as_string() == "/api/dcim/interfaces/") return true;
        }
        return false;
      },
      30s);
  ASSERT_TRUE(held) << "the lookup never reached the held request\n" << Log();

  (void)world().netbox.Control("POST", "/_fake/change", R"({"collection": "devices", "id": 7,
      "set": {"custom_fields": {"salt_roles": ["web.frontend"], "salt_master": "salt99.example.org"}}})");
  // The only delivery since Start, and the server accepted it while the lookup was still held.
  ASSERT_EQ(Deliveries(), std::vector<int>{200}) << Log();
  // Releases the held request so the slow lookup can finish.
  world().netbox.Config(R"({"hang_path": ""})");
  const ProcResult first = slow.get();
  ASSERT_EQ(first.status, 0) << first.err;
  // The held lookup must show the old device: it read the device before the change, so the test
  // really raced.
  EXPECT_EQ(first.out.find("salt99.example.org"), std::string::npos)
      << "the held lookup read the device after the change: the race was not met";

  const int asked = NameLookups(kWeb01);
  const ProcResult next = Lookup(kWeb01);
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("salt99.example.org"), std::string::npos) << next.out;
  // Exactly one new name lookup: the record built during the change was not cached, so this lookup
  // assembled a fresh one.
  EXPECT_EQ(NameLookups(kWeb01), asked + 1);
}

}  // namespace
}  // namespace varnhold::e2e
