/*
 * Tests the NetBox Client against an HTTP fake that each test seeds with a JSON world. The tests
 * cover reading settings from TOML, fetching items one by one and in bulk, completing interfaces,
 * addresses and prefixes, walking the tenant-group chain, the bounds and checks on paging,
 * retrying a 429, error texts, the in-flight bound, Setup's validation, and keeping the token out
 * of the logs. The fixture builds one fake for the whole suite and resets it before each test.
 * Seed loads the data and adds the token. Requests reads the fake's request log, so a test can
 * count and inspect what the client sent.
 */
#include "datasources/netbox/source/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codec/json_reader.h"
#include "codec/json_writer.h"
#include "codec/toml_reader.h"
#include "codec/validate.h"
#include "errs/errs.h"
#include "fakes/http_fake.h"
#include "http/client.h"
#include "platform/log_sinks.h"
#include "platform/logger.h"

namespace varnhold::netbox {
namespace {

// Planted in every seed and client, so tests can check the Authorization header carries it and
// that no error text or log entry ever shows it.
constexpr char kToken[] = "nbtok-4f1d2c3b5a69788796a5b4c3d2e1f0aa";

// Three interfaces, one per page; addresses in a /24 without NAT (site with "dns_servers"), an
// IPv6 /64 and a /24 with NAT at a site that is missing from the resolver table.
constexpr char kWorld[] = R"({
  "page_size": 1,
  "devices": [{"id": 7, "name": "web01",
    "primary_ip4": {"id": 33, "family": 4, "address": "192.0.2.10/24"},
    "primary_ip6": {"id": 32, "family": {"value": 6, "label": "IPv6"},
                    "address": "2001:db8:1::10/64"}}],
  "vms": [{"id": 8, "name": "vm01",
    "primary_ip4": {"id": 41, "family": {"value": 4, "label": "IPv4"}, "address": "10.9.0.5/24"}}],
  "interfaces": [{"id": 21, "name": "eth0", "device": {"id": 7}},
                 {"id": 22, "name": "eth1", "device": {"id": 7}},
                 {"id": 23, "name": "eth2", "device": {"id": 7}}],
  "ip_addresses": [
    {"id": 31, "address": "10.0.0.10/24", "family": {"value": 4, "label": "IPv4"},
     "assigned_object_type": "dcim.interface", "assigned_object_id": 21},
    {"id": 32, "address": "2001:db8:1::10/64", "family": {"value": 6, "label": "IPv6"},
     "assigned_object_type": "dcim.interface", "assigned_object_id": 21},
    {"id": 33, "address": "192.0.2.10/24", "family": {"value": 4, "label": "IPv4"},
     "assigned_object_type": "dcim.interface", "assigned_object_id": 22}],
  "prefixes": [
    {"id": 1, "prefix": "10.0.0.0/24", "site": {"id": 1, "url": "{base}/dcim/sites/1/"},
     "custom_fields": {"gennat": false, "dynpool": " 10.0.0.100 10.0.0.200 "}},
    {"id": 2, "prefix": "2001:db8:1::/64", "site": {"id": 1, "url": "{base}/dcim/sites/1/"},
     "custom_fields": {}},
    {"id": 3, "prefix": "192.0.2.0/24", "site": {"id": 2, "url": "{base}/dcim/sites/2/"},
     "custom_fields": {"gennat": true}}],
  "sites": [
    {"id": 1, "name": "dc1", "custom_fields": {"dns_servers": " 192.0.2.53 , 198.51.100.53"}},
    {"id": 2, "name": "dc2", "custom_fields": {"dns_servers": null}}]
})";

// Renders an optional address as text, or "none" when absent, so expectations compare plain
// strings.
std::string Opt(const std::optional<IpAddr>& a) { return a ? a->String() : "none"; }

// Joins addresses with ",". An absent list gives "none" and a present but empty list gives "", so
// the two cases stay apart in expectations such as the resolvers of address 33 below.
std::string Joined(const std::optional<std::vector<IpAddr>>& list) {
  if (!list) return "none";
  std::string out;
  for (const auto& a : *list) out += (out.empty() ? "" : ",") + a.String();
  return out;
}

// Reads the whole file into a string; used to search the log file written by the default sink.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Nested TOML tables such as DefResolvers."1".true fill the site -> privacy -> family table. Keys
// missing from the TOML keep their defaults, and Setup succeeds here without sending any request.
TEST(NetboxSettingsTest, ReadFromToml) {
  const toml::table table = toml::parse(R"(
      BaseURL = "https://netbox.example/api"
      Token = "secret-token"
      MaxInFlight = 8
      TimeoutMs = 10000
      [DefResolvers."1".true]
      4 = ["10.0.0.53", "10.0.1.53"]
      6 = ["fd00::53"]
      [DefResolvers."3".false]
      4 = ["192.0.2.53"]
  )");
  Client c;
  ASSERT_TRUE(codec::FromToml(table, c));
  EXPECT_EQ(c.BaseURL, "https://netbox.example/api");
  EXPECT_EQ(c.MaxInFlight, 8u);
  EXPECT_EQ(c.TimeoutMs, 10000);
  EXPECT_EQ(c.ConnectTimeoutMs, 5000);  // default kept
  EXPECT_EQ(c.DefResolvers.at("1").at("true").at("6"), std::vector<std::string>{"fd00::53"});
  EXPECT_EQ(c.DefResolvers.at("3").at("false").at("4").size(), 1u);
  EXPECT_TRUE(codec::Validate(c));
  EXPECT_TRUE(c.Setup());  // no request is sent before the first lookup
}

// One fake serves the whole suite, and each test seeds the data it needs.
class NetboxClientTest : public ::testing::Test {
 protected:
  // The fake is built once for the suite, not per test. Every test shares it through the static
  // pointer.
  static void SetUpTestSuite() { fake_ = new fakes::HttpFake("fake_netbox.py"); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  // Resets the fake before each test, so request counts read through Requests start from that test
  // alone.
  void SetUp() override { fake_->Reset(); }

  // Seeds the fake with `json` plus the token it requires.
  static void Seed(std::string_view json) {
    // An ASSERT here returns only from Seed, not from the calling test, which then runs on against
    // whatever the fake held before.
    auto v = codec::ParseJson(json);
    ASSERT_TRUE(v && v->is_object()) << json;
    // The token is written into the seed object, replacing any "token" the JSON carried.
    v->as_object().Set("token", kToken);
    fake_->Control("POST", "/_fake/seed", codec::ToJson(*v, false));
  }

  // The API root the client is given. Request paths logged by the fake therefore begin with
  // "/api".
  static std::string Root() { return fake_->base_url() + "/api"; }

  // The client every test starts from. Site "1" has both families for private addresses, but only
  // IPv6 for non-private ones, and one of those entries is padded with spaces; GetIfaces expects
  // "2001:db8::54" trimmed.
  static Client NewClient(std::uint64_t in_flight = 16) {
    Client c;
    c.BaseURL = Root();
    c.Token = kToken;
    c.MaxInFlight = in_flight;
    c.DefResolvers = {{"1",
                       {{"true", {{"4", {"10.0.0.53", "10.0.1.53"}}, {"6", {"fd00::53"}}}},
                        {"false", {{"6", {"2001:db8::53", " 2001:db8::54 "}}}}}}};
    return c;
  }

  // Requests the fake received on `path` (control routes are not logged).
  static std::vector<codec::Value> Requests(std::string_view path) {
    auto stats = codec::ParseJson(fake_->Stats());
    std::vector<codec::Value> out;
    for (const auto& r : stats->Find("requests")->as_array()) {
      if (r.Find("path")->as_string() == path) out.push_back(r);
    }
    return out;
  }

  // On failure this returns an empty Server instead of calling std::get on an error. The test then
  // fails on its expectations rather than crashing.
  static Server Device(Client& c, std::string_view name = "web01") {
    auto item = c.GetItem(name);
    EXPECT_TRUE(item) << item.error().Text();
    return item ? std::get<Server>(*item) : Server();
  }

  static fakes::HttpFake* fake_;
};
fakes::HttpFake* NetboxClientTest::fake_ = nullptr;

// With page_size 1, the three interfaces come on three pages. The record must keep them in page
// order: 21, 22, 23.
TEST_F(NetboxClientTest, GetIfacesCompletesTheDeviceInPageOrder) {
  Seed(kWorld);
  Client c = NewClient();
  Server s = Device(c);
  ASSERT_TRUE(c.GetIfaces(s));

  ASSERT_EQ(s.Ifaces.size(), 3u);
  // Interface i must have NetBox ID 21 + i, so index 2 is 23.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s.Ifaces[i].Base.NetBoxID, 21 + i);
  const auto pages = Requests("/api/dcim/interfaces/");
  ASSERT_EQ(pages.size(), 3u);  // two "next" links followed
  // The first page must carry the token as "Token <t>".
  EXPECT_EQ(pages[0].Find("headers")->Find("authorization")->as_string(),
            std::string("Token ") + kToken);
  // eth2 has no addresses. The interface is kept, with an empty list.
  EXPECT_TRUE(s.Ifaces[2].Addresses.empty());

  // Route and LAN route are given as text ("none" when absent), and resolvers as Joined text.
  struct Want {
    std::uint64_t id;
    const char* route;
    const char* lan_route;
    const char* resolvers;
  };
  const Want wants[] = {
      {31, "10.0.0.1", "none", "192.0.2.53,198.51.100.53"},  // gennat false; site's dns_servers
      {32, "2001:db8:1::1", "none", "2001:db8::53,2001:db8::54"},  // IPv6: the built-in list
      {33, "192.0.2.250", "192.0.2.1", ""},  // gennat true; site 2 is not in the table
  };
  // Flattens the addresses in interface order, then address order. This gives 31 and 32 (both on
  // 21), then 33 (on 22), matching the order of wants.
  std::vector<const IpAddress*> addrs;
  for (const auto& nic : s.Ifaces) {
    for (const auto& a : nic.Addresses) addrs.push_back(&a);
  }
  ASSERT_EQ(addrs.size(), std::size(wants));
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    const IpAddress& a = *addrs[i];
    const Want& w = wants[i];
    EXPECT_EQ(a.Ref.Base.NetBoxID, w.id);
    ASSERT_TRUE(a.DefaultNetConf) << w.id;
    EXPECT_EQ(Opt(a.DefaultNetConf->Route), w.route) << w.id;
    EXPECT_EQ(Opt(a.DefaultNetConf->LanRoute), w.lan_route) << w.id;
    EXPECT_EQ(Joined(a.DefaultNetConf->Resolvers), w.resolvers) << w.id;
    // The reference's family must match the address's family value, whether NetBox sent it as a
    // number or as {"value", "label"}.
    EXPECT_EQ(a.Ref.AddressFamily, a.Family->Value);
  }
  // The "dynpool" of two addresses separated by a space reads as a range, and is rewritten in
  // the prefix's own custom fields.
  const IpAddress& first = *addrs[0];
  EXPECT_EQ(first.NetConf->DynamicPool->String(), "10.0.0.100-10.0.0.200");
  // The rewritten form must also be in the prefix's own custom-field map.
  EXPECT_EQ(first.Prefix->CustomFields->Find("dynpool")->as_string(), "10.0.0.100-10.0.0.200");
  EXPECT_EQ(first.Prefix->IPRange->String(), "10.0.0.0-10.0.0.255");
  // The reference keeps the address without its mask.
  EXPECT_EQ(Opt(first.Ref.IPAddress), "10.0.0.10");

  // The primary references, one with the family as a number and one as {"value", "label"},
  // take the settings of their address.
  EXPECT_EQ(s.PrimaryIP4->AddressFamily, 4u);
  EXPECT_EQ(s.PrimaryIP6->AddressFamily, 6u);
  EXPECT_EQ(Opt(s.PrimaryIP4->IPAddress), "192.0.2.10");
  // PrimaryIP4 has ID 33, which is addrs[2], and PrimaryIP6 has ID 32, which is addrs[1]. Each
  // primary reference must take exactly that address's defaults.
  EXPECT_EQ(s.PrimaryIP4->NetConf, addrs[2]->DefaultNetConf);
  EXPECT_EQ(s.PrimaryIP6->NetConf, addrs[1]->DefaultNetConf);
  EXPECT_EQ(Opt(s.GetPrimaryIP6()), "2001:db8:1::10");
}

// A name with no device falls through to the VM list after exactly one device request.
TEST_F(NetboxClientTest, GetItemFindsDeviceThenVm) {
  Seed(kWorld);
  Client c = NewClient();
  auto vm = c.GetItem("vm01");
  ASSERT_TRUE(vm) << vm.error().Text();
  ASSERT_TRUE(std::holds_alternative<VM>(*vm));
  EXPECT_EQ(std::get<VM>(*vm).PrimaryIP4->AddressFamily, 4u);
  EXPECT_EQ(Opt(std::get<VM>(*vm).GetPrimaryIP4()), "10.9.0.5");
  EXPECT_EQ(Requests("/api/dcim/devices/").size(), 1u);

  // With neither a device nor a VM of that name, the error wraps ErrNoMinion and quotes the name.
  auto none = c.GetItem("nosuch");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), errs::ErrNoMinion));
  EXPECT_NE(none.error().Text().find("'nosuch'"), std::string::npos);

  // A VM's interfaces and addresses come from the virtualization paths.
  Seed(R"({"vms": [{"id": 8, "name": "vm01"}],
           "vm_interfaces": [{"id": 5, "virtual_machine": {"id": 8}}],
           "ip_addresses": [{"id": 6, "address": "10.9.0.5/24", "family": {"value": 4},
                             "assigned_object_type": "virtualization.vminterface",
                             "assigned_object_id": 5}]})");
  auto again = c.GetItem("vm01");
  ASSERT_TRUE(again);
  VM& v = std::get<VM>(*again);
  ASSERT_TRUE(c.GetIfaces(v));
  ASSERT_EQ(v.Ifaces.size(), 1u);
  ASSERT_EQ(v.Ifaces[0].Addresses.size(), 1u);
  // No prefixes were seeded, so the address gets no prefix and no defaults, and GetIfaces still
  // succeeds.
  EXPECT_FALSE(v.Ifaces[0].Addresses[0].Prefix);  // no prefix: no defaults, no error
}

// A bulk search finds what GetItem would find for each name (a device before a VM of the same
// name; more than one of a kind is an error for that name alone; unknown names are absent), in
// a few requests: the lists filtered by batches of names that keep URLs short, or, for names
// that are most of the items and fill several batches, the whole lists.
TEST_F(NetboxClientTest, GetItemsFindsManyNamesInFewRequests) {
  // web01 is both a device and a VM, so the device (ID 7) must win. "dup" is two devices and
  // "dupvm" is two VMs; each must become an error for that name alone. switch01 is never asked
  // for.
  Seed(R"({"page_size": 2,
           "devices": [{"id": 7, "name": "web01"}, {"id": 9, "name": "dup"},
                       {"id": 10, "name": "dup"}, {"id": 11, "name": "switch01"}],
           "vms": [{"id": 8, "name": "vm01"}, {"id": 12, "name": "web01"},
                   {"id": 13, "name": "dupvm"}, {"id": 14, "name": "dupvm"}]})");
  std::vector<std::string> names = {"dup", "dupvm", "vm01", "web01"};
  // Adds 200 names that NetBox does not know, each about 45 bytes once formatted. Together they
  // fill several batches of kNameBatchBytes.
  for (int i = 0; i < 200; ++i) {
    names.push_back(fmt::format("host{:03d}.a-rather-long-domain.example.org", i));
  }
  // Both modes must give the same answers. Only the requests differ.
  for (const bool most : {false, true}) {
    SCOPED_TRACE(most ? "most" : "few");
    fake_->Reset();
    Client c = NewClient();
    auto found = c.GetItems(names, most);
    ASSERT_TRUE(found) << found.error().Text();
    // The 200 unknown names are absent, leaving dup, dupvm, vm01 and web01; the two duplicated
    // names are present as errors.
    ASSERT_EQ(found->size(), 4u);
    ASSERT_TRUE(found->at("web01"));
    EXPECT_EQ(std::get<Server>(*found->at("web01")).Base.NetBoxID, 7u);
    ASSERT_TRUE(found->at("vm01"));
    EXPECT_EQ(std::get<VM>(*found->at("vm01")).Base.NetBoxID, 8u);
    ASSERT_FALSE(found->at("dup"));
    EXPECT_NE(found->at("dup").error().Text().find("more than one NetBox device is named 'dup'"),
              std::string::npos);
    ASSERT_FALSE(found->at("dupvm"));
    EXPECT_NE(found->at("dupvm").error().Text().find("virtual machine is named 'dupvm'"),
              std::string::npos);

    const auto devices = Requests("/api/dcim/devices/");
    const auto vms = Requests("/api/virtualization/virtual-machines/");
    // In "most" mode each list is read whole with limit=1000, which holds all four items on one
    // page.
    if (most) {
      // The whole lists, on one page each.
      ASSERT_EQ(devices.size(), 1u);
      EXPECT_EQ(devices[0].Find("query")->as_string(), "limit=1000");
      ASSERT_EQ(vms.size(), 1u);
      EXPECT_EQ(vms[0].Find("query")->as_string(), "limit=1000");
      continue;
    }
    // 204 names of about 45 bytes in batches of kNameBatchBytes; the VM list is asked only
    // about the names no device has.
    EXPECT_EQ(devices.size(), 3u);
    EXPECT_EQ(vms.size(), 3u);
    std::size_t asked = 0;
    for (const auto* list : {&devices, &vms}) {
      for (const auto& r : *list) {
        const std::string& query = r.Find("query")->as_string();
        // Each query stays within one batch of names, plus 16 bytes for the other parameters.
        EXPECT_LE(query.size(), kNameBatchBytes + 16);
        for (auto at = query.find("name="); at != std::string::npos;
             at = query.find("name=", at + 1)) {
          ++asked;
        }
      }
    }
    // The devices are asked about all 204 names. The VMs are asked about the 202 names no device
    // has (all but web01 and dup). The total is 204 + 202 = 406 "name=" parameters.
    EXPECT_EQ(asked, names.size() + names.size() - 2);  // web01 and dup not asked as VMs
  }
}

// NetBox's "next" links are absolute and carry every filter with limit and offset: they are
// followed as given, so each page of a bulk search asks for each name once, whatever the page.
TEST_F(NetboxClientTest, BulkSearchFollowsNextLinksAsGiven) {
  // Builds seven devices, web00 to web06, beside two names NetBox lacks. The fake serves them two
  // to a page.
  std::string devices;
  std::vector<std::string> names = {"absent01", "absent02"};
  for (int i = 0; i < 7; ++i) {
    names.push_back(fmt::format("web{:02d}", i));
    devices +=
        fmt::format("{}{{\"id\": {}, \"name\": \"{}\"}}", i ? "," : "", 10 + i, names.back());
  }
  Seed(R"({"max_page_size": 2, "devices": [)" + devices + "]}");
  Client c = NewClient();
  auto found = c.GetItems(names, false);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->size(), 7u);

  const auto pages = Requests("/api/dcim/devices/");
  // 7 devices at 2 per page make pages of 2, 2, 2 and 1, so 4 requests.
  ASSERT_EQ(pages.size(), 4u);  // 7 devices, 2 a page
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string& query = pages[i].Find("query")->as_string();
    SCOPED_TRACE(query);
    std::map<std::string, int> params;  // "name=web00": 1, "limit=2": 1, ...
    // Splits the query on '&' and counts each parameter. The "<=" bound lets the last parameter,
    // which ends at the query's end, be read too.
    for (std::size_t at = 0; at <= query.size();) {
      const std::size_t end = std::min(query.find('&', at), query.size());
      ++params[query.substr(at, end - at)];
      at = end + 1;
    }
    std::map<std::string, int> per_name;  // "name": 9, "limit": 1, ...
    for (const auto& [param, n] : params) {
      // No parameter may repeat. A name added again on a later page would show here with a count
      // of 2.
      EXPECT_EQ(n, 1) << param;
      per_name[param.substr(0, param.find('='))] += n;
    }
    // All 9 names must be on every page, not only on the first.
    EXPECT_EQ(per_name["name"], static_cast<int>(names.size()));
    EXPECT_EQ(per_name["limit"], 1);
    // The first page has no offset; each later page has exactly one.
    EXPECT_EQ(per_name["offset"], i == 0 ? 0 : 1);
  }
}

// A 429 with Retry-After (rate limiting) is retried after the wait when it ends within the
// request's time-out; else the lookup fails at once with the 429, naming the Retry-After.
TEST_F(NetboxClientTest, RateLimitedRequestIsRetriedWithinTheTimeOut) {
  // With TimeoutMs 5000, a Retry-After of "0" waits nothing: the request is sent twice and the
  // lookup succeeds. A Retry-After of "60" means 60 s, which is past the 5 s time-out, so the
  // lookup fails after one request.
  const struct {
    const char* retry_after;
    std::size_t requests;
    const char* error;
  } cases[] = {
      {"0", 2, nullptr},
      {"60", 1, "(429: 429 Too Many Requests) for 'GET "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.retry_after);
    fake_->Reset();
    Seed(kWorld);
    fake_->Config(fmt::format(R"({{"fail_status": 429, "fail_count": 1,
                                   "fail_headers": {{"Retry-After": "{}"}}}})",
                              k.retry_after));
    Client c = NewClient();
    c.TimeoutMs = 5000;
    auto item = c.GetItem("web01");
    EXPECT_EQ(Requests("/api/dcim/devices/").size(), k.requests);
    // A fail_count of 0 shows the fake really answered with the 429, so the case did not pass
    // without meeting it.
    EXPECT_EQ(codec::ParseJson(fake_->Control("GET", "/_fake/config"))
                  ->Find("fail_count")
                  ->as_number()
                  .text,
              "0");  // the 429 was met
    if (k.error == nullptr) {
      EXPECT_TRUE(item) << item.error().Text();
      continue;
    }
    ASSERT_FALSE(item);
    EXPECT_NE(item.error().Text().find(k.error), std::string::npos) << item.error().Text();
    EXPECT_NE(item.error().Text().find("(Retry-After: 60 s is past the request's time-out)"),
              std::string::npos)
        << item.error().Text();
  }
}

TEST_F(NetboxClientTest, GetPrefixCases) {
  // Each prefix sets up one case below. Prefixes 1 and 2 nest. Prefixes 9 and 10 are the same
  // network in two VRFs. Prefix 6 has no site. Prefix 8's site URL is on another host. Site 3
  // lists an unparsable resolver.
  Seed(R"({
    "prefixes": [
      {"id": 1, "prefix": "10.1.0.0/16", "site": {"id": 1, "url": "{base}/dcim/sites/1/"}},
      {"id": 2, "prefix": "10.1.1.0/24", "site": {"id": 1, "url": "{base}/dcim/sites/1/"}},
      {"id": 3, "prefix": "10.2.0.0/24", "site": {"id": 1, "url": "{base}/dcim/sites/1/"},
       "custom_fields": {"gw": "", "gennat": false}},
      {"id": 4, "prefix": "10.3.0.0/24", "site": {"id": 1, "url": "{base}/dcim/sites/1/"},
       "custom_fields": {"dynpool": "10.3.0.10 - 10.3.0.20"}},
      {"id": 5, "prefix": "10.4.0.0/24", "site": {"id": 1, "url": "{base}/dcim/sites/1/"},
       "custom_fields": {"dynpool": 5}},
      {"id": 6, "prefix": "10.5.0.0/24", "custom_fields": {}},
      {"id": 7, "prefix": "10.6.0.0/24", "site": {"id": 3, "url": "{base}/dcim/sites/3/"}},
      {"id": 8, "prefix": "10.7.0.0/24",
       "site": {"id": 4, "url": "http://198.51.100.1:9/api/dcim/sites/4/"}},
      {"id": 9, "prefix": "10.8.0.0/24", "vrf": {"id": 5},
       "site": {"id": 1, "url": "{base}/dcim/sites/1/"}},
      {"id": 10, "prefix": "10.8.0.0/24", "vrf": {"id": 6},
       "site": {"id": 1, "url": "{base}/dcim/sites/1/"}},
      {"id": 11, "prefix": "10.9.0.0/24", "site": {"id": 1, "url": "{base}/dcim/sites/1/"}}],
    "sites": [{"id": 1, "custom_fields": {}},
              {"id": 3, "custom_fields": {"dns_servers": "10.6.0.53,bogus"}}]})");
  struct Case {
    const char* address;
    std::uint64_t vrf;          // 0: none
    std::uint64_t want_prefix;  // 0: none
    const char* route;          // of DefaultNetConf; nullptr: no defaults
    const char* resolvers;
    const char* error;  // a part of the error text; nullptr: success
  };
  const Case cases[] = {
      {"10.1.1.5/24", 0, 0, nullptr, nullptr, nullptr},           // nested prefixes: none taken
      {"10.2.0.5/24", 0, 3, "", "10.0.0.53,10.0.1.53", nullptr},  // "gw": "" unset route
      {"10.3.0.5/24", 0, 4, nullptr, nullptr, "10.3.0.10---10.3.0.20"},
      {"10.4.0.5/24", 0, 5, nullptr, nullptr, "\"dynpool\" is not text"},
      {"10.5.0.5/24", 0, 6, nullptr, nullptr, "unable to be applied"},
      {"10.6.0.5/24", 0, 7, nullptr, nullptr, "bogus"},
      {"10.7.0.5/24", 0, 8, nullptr, nullptr, "refusing to follow"},
      {"10.8.0.5/24", 5, 9, "10.8.0.1", "10.0.0.53,10.0.1.53", nullptr},
      {"10.9.0.5/24", 0, 11, "10.9.0.1", "10.0.0.53,10.0.1.53", nullptr},
      {"10.99.0.5/24", 0, 0, nullptr, nullptr, nullptr},  // no prefix at all
  };
  Client c = NewClient();
  for (const Case& k : cases) {
    // A fresh IPv4 address for each case, so no case sees another's prefix or defaults.
    IpAddress a;
    a.Address = k.address;
    a.Family = NumberedValue{"IPv4", 4};
    if (k.vrf != 0) a.VRF.emplace().NetBoxID = k.vrf;
    auto st = c.GetPrefix(a);
    if (k.error != nullptr) {
      ASSERT_FALSE(st) << k.address;
      EXPECT_NE(st.error().Text().find(k.error), std::string::npos)
          << k.address << ": " << st.error().Text();
    } else {
      ASSERT_TRUE(st) << k.address << ": " << st.error().Text();
    }
    // In the failing cases 4 to 8, the prefix is still set on the address; only the defaults are
    // left out.
    EXPECT_EQ(a.Prefix ? a.Prefix->Base.NetBoxID : 0, k.want_prefix) << k.address;
    // Defaults exist exactly in the successful cases where a prefix was found.
    EXPECT_EQ(a.DefaultNetConf.has_value(), k.route != nullptr) << k.address;
    if (k.route != nullptr && a.DefaultNetConf) {
      EXPECT_EQ(Opt(a.DefaultNetConf->Route), k.route) << k.address;
      EXPECT_EQ(Joined(a.DefaultNetConf->Resolvers), k.resolvers) << k.address;
    }
  }
  // The VRF narrows the search to the masked network in that VRF.
  const auto searches = Requests("/api/ipam/prefixes/");
  bool vrf_query = false;
  for (const auto& r : searches) {
    // For the VRF 5 address, the search adds the masked network and vrf_id=5, with "/" escaped as
    // %2F. This picks prefix 9 over prefix 10.
    if (r.Find("query")->as_string() == "contains=10.8.0.5%2F24&prefix=10.8.0.0%2F24&vrf_id=5") {
      vrf_query = true;
    }
  }
  EXPECT_TRUE(vrf_query);
}

TEST_F(NetboxClientTest, TenantAndGroupChain) {
  // Builds a chain of 70 tenant groups, which is longer than the 64 the client accepts. Groups 21
  // and 22 are each other's parent, forming a loop.
  std::string groups;
  for (int i = 100; i < 170; ++i) {  // a chain of 70 groups: 100 -> 101 -> ... -> 169
    groups += ",{\"id\": " + std::to_string(i) + ", \"name\": \"g" + std::to_string(i) +
              "\", \"url\": \"{base}/tenancy/tenant-groups/" + std::to_string(i) + "/\"";
    if (i < 169) {
      groups += ", \"parent\": {\"id\": " + std::to_string(i + 1) +
                ", \"url\": \"{base}/tenancy/tenant-groups/" + std::to_string(i + 1) + "/\"}";
    }
    groups += "}";
  }
  Seed(R"({
    "tenants": [
      {"id": 1, "name": "acme", "url": "{base}/tenancy/tenants/1/",
       "group": {"id": 11, "name": "eu", "url": "{base}/tenancy/tenant-groups/11/"}},
      {"id": 2, "name": "solo", "url": "{base}/tenancy/tenants/2/"},
      {"id": 3, "name": "loop", "url": "{base}/tenancy/tenants/3/",
       "group": {"id": 21, "url": "{base}/tenancy/tenant-groups/21/"}},
      {"id": 4, "name": "deep", "url": "{base}/tenancy/tenants/4/",
       "group": {"id": 100, "url": "{base}/tenancy/tenant-groups/100/"}}],
    "tenant_groups": [
      {"id": 11, "name": "eu", "_depth": 2, "url": "{base}/tenancy/tenant-groups/11/",
       "parent": {"id": 12, "url": "{base}/tenancy/tenant-groups/12/"}},
      {"id": 12, "name": "world", "_depth": 1, "url": "{base}/tenancy/tenant-groups/12/",
       "custom_fields": {"k": "v"}, "parent": {"id": 13, "url": "{base}/tenancy/tenant-groups/13/"}},
      {"id": 13, "name": "root", "_depth": 0, "url": "{base}/tenancy/tenant-groups/13/",
       "parent": null},
      {"id": 21, "name": "a", "url": "{base}/tenancy/tenant-groups/21/",
       "parent": {"id": 22, "url": "{base}/tenancy/tenant-groups/22/"}},
      {"id": 22, "name": "b", "url": "{base}/tenancy/tenant-groups/22/",
       "parent": {"id": 21, "url": "{base}/tenancy/tenant-groups/21/"}})" +
       groups + "]}");
  // Expected group and tenant names and a part of the error text. In the failing cases 3 and 4,
  // both names are expected to be empty.
  struct Case {
    std::uint64_t tenant;
    const char* group;
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {1, "eu", "acme", nullptr},
      {2, "", "solo", nullptr},
      {3, "", "", "its own ancestor"},  // the group's name comes only with its full form
      {4, "", "", "deeper than 64"},
  };
  Client c = NewClient();
  for (const Case& k : cases) {
    Server s;
    s.Tenant.emplace();
    s.Tenant->Base.NetBoxID = k.tenant;
    s.Tenant->Base.URL = Root() + "/tenancy/tenants/" + std::to_string(k.tenant) + "/";
    // Each case runs the full lookup: the tenant's full form first, then the group chain.
    TenantNames got = c.GetTenant(s);
    EXPECT_EQ(got.group, k.group) << k.tenant;
    EXPECT_EQ(got.tenant, k.name) << k.tenant;
    if (k.error == nullptr) {
      EXPECT_FALSE(got.err) << got.err.Text();
    } else {
      EXPECT_NE(got.err.Text().find(k.error), std::string::npos) << got.err.Text();
    }
    if (k.tenant == 1) {
      const TenantGroup& eu = *s.Tenant->Group;
      ASSERT_TRUE(eu.Parent && eu.Parent->Parent);
      // Every group in tenant 1's chain must be replaced by its full form, including root (13).
      // Root's "parent": null ends the chain.
      EXPECT_TRUE(eu.populated && eu.Parent->populated && eu.Parent->Parent->populated);
      EXPECT_EQ(eu.Parent->Base.Name, "world");
      // Custom fields of a parent group come from that group's own answer, not from the child's
      // reference.
      EXPECT_EQ(eu.Parent->CustomFields->Find("k")->as_string(), "v");
      EXPECT_FALSE(eu.Parent->Parent->Parent);
    }
  }
  // A record without a tenant gives empty names and no error.
  Server none;
  TenantNames empty = c.GetTenant(none);
  EXPECT_TRUE(empty.group.empty() && empty.tenant.empty() && !empty.err);
}

// A "next" link on another host, on the same port with another scheme, or back to a page already
// read must fail the listing.
TEST_F(NetboxClientTest, NextLinksOffTheApiRootOrLoopingAreRefused) {
  struct Case {
    std::string next_url;
    const char* error;
  };
  const Case cases[] = {
      {"http://198.51.100.7:" + std::to_string(fake_->port()) + "/api/dcim/interfaces/?page=2",
       "refusing to follow"},
      {"https://127.0.0.1:" + std::to_string(fake_->port()) + "/api/dcim/interfaces/?page=2",
       "refusing to follow"},
      {Root() + "/dcim/interfaces/?device_id=7&limit=1&offset=0", "already fetched"},
  };
  for (const Case& k : cases) {
    fake_->Reset();
    Seed(R"({"page_size": 1, "devices": [{"id": 7, "name": "web01"}],
             "interfaces": [{"id": 21, "device": {"id": 7}}, {"id": 22, "device": {"id": 7}}],
             "next_url": ")" +
         k.next_url + "\"}");
    Client c = NewClient();
    Server s = Device(c);
    auto st = c.GetIfaces(s);
    ASSERT_FALSE(st) << k.next_url;
    EXPECT_NE(st.error().Text().find(k.error), std::string::npos) << st.error().Text();
    // The error must not include the link's query string.
    EXPECT_EQ(st.error().Text().find("?"), std::string::npos) << st.error().Text();
    // On a failed listing, the record's interfaces stay empty.
    EXPECT_TRUE(s.Ifaces.empty());
  }
}

// A list is read within MaxPages pages and MaxItems items: a "next" link that never ends (or a
// list longer than the bound) fails the lookup with an error naming the bound, after no more
// requests than the bound allows; a list exactly as long as a bound is read whole.
TEST_F(NetboxClientTest, PagingStopsAtItsBounds) {
  // With page_size 1, the three interfaces take three pages. A bound of 3 pages or 3 items reads
  // them whole. "endless_next" keeps handing out links, so only MaxPages stops the reading.
  const struct {
    const char* name;
    bool endless;
    std::uint64_t max_pages, max_items;
    const char* error;
  } cases[] = {
      {"endless next", true, 5, 100000, "more than 5 pages"},
      {"too many items", false, 1000, 2, "more than 2 items"},
      {"exactly as many pages as the bound", false, 3, 100000, nullptr},
      {"exactly as many items as the bound", false, 1000, 3, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake_->Reset();
    Seed(fmt::format(
        R"({{"page_size": 1, "endless_next": {}, "devices": [{{"id": 7, "name": "web01"}}],
             "interfaces": [{{"id": 21, "device": {{"id": 7}}}}, {{"id": 22, "device": {{"id": 7}}}},
                            {{"id": 23, "device": {{"id": 7}}}}]}})",
        k.endless));
    Client c = NewClient();
    c.MaxPages = k.max_pages;
    c.MaxItems = k.max_items;
    Server s = Device(c);
    auto st = c.GetIfaces(s);
    // The client never sends more interface requests than MaxPages, even when it fails.
    EXPECT_LE(Requests("/api/dcim/interfaces/").size(), k.max_pages);
    if (k.error == nullptr) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(s.Ifaces.size(), 3u);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(k.error), std::string::npos) << st.error().Text();
    // Nothing is stored when a bound is exceeded.
    EXPECT_TRUE(s.Ifaces.empty());
  }
}

// A failed answer names its status in the error: NetBox's own error as it is, a proxy's HTML
// page in front of NetBox only as a short excerpt, never the whole page.
TEST_F(NetboxClientTest, FailedPrefixLookupGivesExactErrorAndStoresNothing) {
  // The fault is injected on the prefix search of address 31. That is the last step of GetIfaces.
  Seed(R"({"devices": [{"id": 7, "name": "web01"}],
           "interfaces": [{"id": 21, "device": {"id": 7}}],
           "ip_addresses": [{"id": 31, "address": "10.0.0.10/24", "family": {"value": 4},
                             "assigned_object_type": "dcim.interface", "assigned_object_id": 21}],
           "prefixes": []})");
  std::string page =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
      "Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
  // Pads the page well past the excerpt length, so a full page in the error would fail the size
  // check below.
  for (int i = 0; i < 6; ++i) {  // as nginx pads it
    page += "<!-- a padding to disable MSIE and Chrome friendly error page -->\r\n";
  }
  const struct {
    const char* name;
    int status;
    std::string body;  // empty: the fake's own
    std::string want;  // the whole error text; empty: the status and an excerpt of the page
  } cases[] = {
      {"NetBox's error", 500, "",
       "an API call returned a non-successful result (500: 500 Internal Server Error) for 'GET " +
           Root() + "/ipam/prefixes/': {\"detail\": \"injected failure 500\"}"},
      {"a proxy's page", 502, page, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c = NewClient();
    Server s = Device(c);
    // Fails the next /ipam/prefixes/ request once, with the case's status and body. A null body
    // lets the fake answer with its own error.
    fake_->Config(fmt::format(
        R"({{"fail_status": {}, "fail_path": "/ipam/prefixes/", "fail_count": 1, "fail_body": {}}})",
        k.status, k.body.empty() ? "null" : codec::ToJson(codec::Value(k.body), false)));
    auto st = c.GetIfaces(s);
    ASSERT_FALSE(st);
    EXPECT_EQ(codec::ParseJson(fake_->Control("GET", "/_fake/config"))
                  ->Find("fail_count")
                  ->as_number()
                  .text,
              "0");  // the fault was met
    const std::string& text = st.error().Text();
    if (!k.want.empty()) {
      EXPECT_EQ(text, k.want);
    } else {
      const std::string head =
          "an API call returned a non-successful result (502: 502 Bad "
          "Gateway) for 'GET " +
          Root() + "/ipam/prefixes/': <html>";
      EXPECT_TRUE(text.starts_with(head)) << text;
      // Line ends in the excerpt are escaped, so the error stays on one line.
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
      // No more than the first kErrorBodyChars characters, line ends escaped, then a cut.
      EXPECT_TRUE(text.ends_with("...")) << text;
      // Allows each kept character up to two bytes once escaped, on top of the fixed head.
      EXPECT_LE(text.size(), head.size() + 2 * http::kErrorBodyChars) << text;
    }
    EXPECT_TRUE(s.Ifaces.empty());
    // The same lookup succeeds once the fault is gone.
    ASSERT_TRUE(c.GetIfaces(s));
    EXPECT_EQ(s.Ifaces.size(), 1u);
  }
}

// A device with many addresses: the requests in flight stay within the bound, and the result is
// the same, in the same order, whatever the bound.
TEST_F(NetboxClientTest, RequestsInFlightStayWithinTheBound) {
  std::string ifaces, addrs;
  for (int i = 0; i < 24; ++i) {
    ifaces += std::string(i ? "," : "") + "{\"id\": " + std::to_string(100 + i) +
              ", \"device\": {\"id\": 7}}";
    for (int j = 0; j < 2; ++j) {
      const int id = 1000 + i * 2 + j;
      addrs += std::string(addrs.empty() ? "" : ",") + "{\"id\": " + std::to_string(id) +
               ", \"address\": \"10." + std::to_string(i) + "." + std::to_string(j) +
               ".9/24\", \"family\": {\"value\": 4}, \"assigned_object_type\": \"dcim.interface\""
               ", \"assigned_object_id\": " +
               std::to_string(100 + i) + "}";
    }
  }
  Seed(R"({"devices": [{"id": 7, "name": "web01"}],
           "prefixes": [{"id": 1, "prefix": "10.0.0.0/8",
                         "site": {"id": 1, "url": "{base}/dcim/sites/1/"}}],
           "sites": [{"id": 1}], "interfaces": [)" +
       ifaces + "], \"ip_addresses\": [" + addrs + "]}");
  // Latency keeps requests open long enough to overlap, so the fake's peak count can reach the
  // bound.
  fake_->Config(R"({"latency_ms": 20})");
  std::string reference;
  for (std::uint64_t bound : {4u, 16u}) {
    fake_->Reset();
    // Applied again after Reset, so each bound runs with the latency.
    fake_->Config(R"({"latency_ms": 20})");
    Client c = NewClient(bound);
    Server s = Device(c);
    ASSERT_TRUE(c.GetIfaces(s));
    auto stats = codec::ParseJson(fake_->Stats());
    const auto peak = stats->Find("peak_in_flight")->as_number().text;
    EXPECT_LE(std::stoul(peak), bound);
    ASSERT_EQ(s.Ifaces.size(), 24u);
    // The last address of the last interface has ID 1000 + 23 * 2 + 1 = 1047. This checks the
    // order is kept under parallel lookups.
    EXPECT_EQ(s.Ifaces[23].Addresses[1].Ref.Base.NetBoxID, 1047u);
    // The whole record serialised must be byte-identical for bounds 4 and 16.
    const std::string json = codec::ToJson(s, false);
    if (reference.empty()) reference = json;
    EXPECT_EQ(json, reference);
  }
}

TEST_F(NetboxClientTest, SetupRejectsBadSettings) {
  struct Case {
    const char* what;
    void (*change)(Client&);
    const char* error;
  };
  // Each case breaks one setting; Setup must fail and name that setting. The last four break the
  // resolver table at each level: site ID, privacy key, family key, and an address.
  const Case cases[] = {
      {"no token", [](Client& c) { c.Token.clear(); }, "'Token'"},
      {"no base URL", [](Client& c) { c.BaseURL.clear(); }, "'BaseURL'"},
      {"zero in flight", [](Client& c) { c.MaxInFlight = 0; }, "'MaxInFlight'"},
      {"site key",
       [](Client& c) {
         c.DefResolvers = {{"x", {}}};
       },
       "site ID"},
      {"privacy key",
       [](Client& c) {
         c.DefResolvers = {{"1", {{"yes", {}}}}};
       },
       "\"yes\""},
      {"family key",
       [](Client& c) {
         c.DefResolvers = {{"1", {{"true", {{"5", {}}}}}}};
       },
       "5"},
      {"resolver",
       [](Client& c) {
         c.DefResolvers = {{"1", {{"true", {{"4", {"x"}}}}}}};
       },
       "4"},
  };
  for (const Case& k : cases) {
    Client c = NewClient();
    k.change(c);
    auto st = c.Setup();
    ASSERT_FALSE(st) << k.what;
    EXPECT_NE(st.error().Text().find(k.error), std::string::npos) << st.error().Text();
    // Setup's errors must never include the token.
    EXPECT_EQ(st.error().Text().find(kToken), std::string::npos);
  }
}

// The token is planted in the settings and must show in no log entry, whatever happens.
TEST_F(NetboxClientTest, TokenNeverLogged) {
  // A unique temporary file, used as the log sink's file candidate.
  char path[] = "/tmp/vh_netbox_log_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  platform::DefaultSinkOptions opts;
  opts.candidates = {path};
  // The journal and syslog sockets get paths that do not exist. The test then reads what was
  // logged from the temporary file.
  opts.journal_socket = "/nonexistent/journal";
  opts.syslog_socket = "/nonexistent/log";
  platform::MultiLogger log("test", true);
  ASSERT_TRUE(log.AddSink("default", platform::NewDefaultSink(opts)));

  Seed(kWorld);
  Client c = NewClient();
  // The null entry is passed over. The GetIfaces entry checked below shows that c's errors reach
  // this log.
  c.AddLogger({nullptr, &log});
  Server s = Device(c);
  ASSERT_TRUE(c.GetIfaces(s));
  // A fail_count of -1 fails every later request with 403. Both the interface lookup and the item
  // lookup then fail and log.
  fake_->Config(R"({"fail_status": 403, "fail_count": -1})");
  EXPECT_FALSE(c.GetIfaces(s));
  EXPECT_FALSE(c.GetItem("web01"));
  Client wrong = NewClient();
  wrong.Token.clear();
  // A client without a token logs its Setup error to the same file.
  wrong.AddLogger({&log});
  EXPECT_FALSE(wrong.Setup());

  const std::string logged = ReadFile(path);
  std::remove(path);
  // The failed GetIfaces must have logged under its method's name, with the 403 status, and the
  // token must be in no entry.
  EXPECT_NE(logged.find("datasources.netbox.Server.GetIfaces: "), std::string::npos);
  EXPECT_NE(logged.find("403"), std::string::npos);
  EXPECT_EQ(logged.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace varnhold::netbox
