// The assembled source's explain query against fake NetBox, Vault and licence services: the
// origin of each kind of value with every precedence level, secrets masked, and a minion new to
// Vault explained without a write and then made exactly as explained.
#include "datasources/explain.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <set>

#include "codec/json.h"
#include "platform/capture_sink.h"
#include "server/sources/source.h"
#include "server/sources/world_fixture.h"

namespace varnhold::server::sources {
namespace {

using namespace testing;
using datasources::ExplainLevel;
using datasources::Explanation;

// Distinct planted values. The teardown and the answer checks search for each of them in the log
// lines and the JSON answer.
constexpr std::string_view kRootPassword = "planted-root-pw-4f1c";
constexpr std::string_view kRoleSecret = "planted-role-secret-9a2e";
constexpr std::string_view kSharedSecret = "planted-shared-secret-77b0";
constexpr std::string_view kOwnValue = "planted-own-value-e5d3";
// The minion's own secret as the explanation names it, without a version.
const std::string kMinionPath = "salt/data/minion/prod/" + std::string(kDevice);

class ExplainTest : public WorldTest {
 protected:
  void SetUp() override {
    // The world is seeded before each test, and a capture sink is attached so that TearDown can
    // scan everything logged.
    world().Seed();
    auto sink = std::make_unique<platform::CaptureSink>();
    sink_ = sink.get();
    ASSERT_TRUE(log_.AddSink("capture", std::unique_ptr<platform::Sink>(std::move(sink))));
  }
  void TearDown() override {
    // The source is destroyed first, so anything it logs while stopping is scanned too.
    source_.reset();
    // Every captured line is checked against every planted secret, in every test, not only in the
    // one that seeds them.
    for (const auto& line : sink_->Lines()) {
      for (const auto& secret : Planted()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "secret in the log: " << line;
      }
    }
  }
  static std::vector<std::string> Planted() {
    // The world's own secrets plus the four planted here.
    std::vector<std::string> out = World::Secrets();
    for (auto s : {kRootPassword, kRoleSecret, kSharedSecret, kOwnValue}) out.emplace_back(s);
    return out;
  }

  AssembledSource& Start(std::string_view extra_toml = "") {
    // Each start appends a shared-secret rule that gives the web role the db role's password; that
    // rule produces the vault.shared_pillars.web.db.password leaf.
    const std::string text = world().Toml() + std::string(extra_toml) +
                             "\n[sources.vault.SharedSecrets.web]\ndb = [\"password\"]\n";
    // The sources table is parsed with "/" as the base path.
    auto cfg = ParseSources(*toml::parse(text)["sources"].as_table(), "/");
    EXPECT_TRUE(cfg) << cfg.error().Text();
    auto src = AssembledSource::Start(*cfg, &log_);
    EXPECT_TRUE(src) << src.error().Text();
    source_ = *src;
    return *source_;
  }

  Explanation Explain(std::string_view id) {
    auto got = source_->Explain(id);
    EXPECT_TRUE(got) << got.error().Text();
    // Both a successful call and a found minion are expected. Otherwise an empty Explanation is
    // returned, so the leaf checks fail with their own messages.
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : Explanation();
  }

  // The web device's pillars at every level of the precedence, its own secret with a root
  // password, a role secret and a value of its own, and a shared secret of the db role.
  static void SeedPrecedence() {
    // Levels are seeded so that each precedence case has its own winner. The web role's listen
    // sits at tenant-group and tenant, web.frontend's workers at service, tenant and minion, and
    // the db role's password at service only.
    const std::string id(kDevice);
    world().vault.Control(
        "POST", "/_fake/vault/seed",
        fmt::format(R"({{"mount": "salt", "secrets": {{
      "common/tenant_group_services/eu/web": {{"listen": 8443}},
      "common/tenant_services/eu/acme/web": {{"listen": 9443}},
      "services/web.frontend": {{"workers": 2}},
      "common/tenant_services/eu/acme/web.frontend": {{"workers": 4}},
      "minion_services/prod/{}/web.frontend": {{"workers": 6}},
      "services/db": {{"port": 5432, "password": "{}"}},
      "minion/prod/{}": {{"created_by_Varnhold": "2024-01-31 13:45:00 +0000 UTC",
                          "root_password": "{}", "db_password": "{}", "note": "{}"}}}}}})",
                    id, kSharedSecret, id, kRootPassword, kRoleSecret, kOwnValue));
    // A second version of the minion override: the version read is the latest.
    world().vault.Control("POST", "/_fake/vault/seed",
                          fmt::format(R"({{"mount": "salt", "secrets": {{
      "minion_services/prod/{}/web.frontend": {{"workers": 8}}}}}})",
                                      id));
  }

  platform::MultiLogger log_{"test", true};
  platform::CaptureSink* sink_ = nullptr;
  std::shared_ptr<AssembledSource> source_;
};

std::string Debug(const Explanation& e) { return datasources::ExplanationDebug(e); }

// The leaf at `path`, or an empty one (failing the test) when there is none.
const datasources::ExplainLeaf& Leaf(const Explanation& e, const std::string& path) {
  // Static, so the returned reference outlives the call when no leaf matches.
  static const datasources::ExplainLeaf kNone;
  auto it = e.find(path);
  EXPECT_NE(it, e.end()) << "no leaf " << path << " in\n" << Debug(e);
  return it == e.end() ? kNone : it->second;
}

TEST_F(ExplainTest, EveryLevelOfThePrecedenceNamesItsPathAndVersion) {
  SeedPrecedence();
  AssembledSource& s = Start();
  // The lookup completes the minion (key pair, certificate, monitoring passwords); the explain
  // that follows finds everything stored.
  ASSERT_TRUE(s.Lookup(kDevice));
  // The write log is checked right after the explain, so the explain itself must add nothing to
  // it.
  world().vault.Reset();
  const Explanation e = Explain(kDevice);
  EXPECT_EQ(world().VaultWrites(), std::vector<std::string>{});

  // The prefix of the minion level's path; each case appends its role.
  const std::string mp = "salt/data/minion_services/prod/" + std::string(kDevice);
  // The seeded version 1, then the key pair and the certificate written back.
  const std::string own = kMinionPath + " v3";
  // Each case pins a leaf's source, its location, and the levels considered, in order, with the
  // version each held.
  struct Case {
    std::string path, source, at;
    std::vector<ExplainLevel> considered;
  } cases[] = {
      {"vault.cluster_pillars.web.listen",
       "vault",
       "salt/data/common/tenant_group_services/eu/web v1",
       {{"minion", mp + "/web", "absent"},
        {"tenant-group", "salt/data/common/tenant_group_services/eu/web", "v1"},
        {"tenant", "salt/data/common/tenant_services/eu/acme/web", "v1"},
        {"service", "salt/data/services/web", "v1"}}},
      {"vault.cluster_pillars.web.frontend.workers",
       "vault",
       mp + "/web.frontend v2",
       {{"minion", mp + "/web.frontend", "v2"},
        {"tenant-group", "salt/data/common/tenant_group_services/eu/web.frontend", "absent"},
        {"tenant", "salt/data/common/tenant_services/eu/acme/web.frontend", "v1"},
        {"service", "salt/data/services/web.frontend", "v1"}}},
      {"vault.shared_pillars.web.db.password",
       "vault",
       "salt/data/services/db v2",
       {{"tenant-group", "salt/data/common/tenant_group_services/eu/db", "absent"},
        {"tenant", "salt/data/common/tenant_services/eu/acme/db", "absent"},
        {"service", "salt/data/services/db", "v2"}}},
      {"vault.role_pillars.web.db_password", "vault", own, {{"role secret", kMinionPath, "v3"}}},
      {"vault.merged_pillars.web.db_password",
       "vault",
       own,
       {{"own value", kMinionPath, "absent"},
        {"role secret", kMinionPath, "v3"},
        {"minion", mp + "/web", "absent"},
        {"tenant-group", "salt/data/common/tenant_group_services/eu/web", "v1"},
        {"tenant", "salt/data/common/tenant_services/eu/acme/web", "v1"},
        {"service", "salt/data/services/web", "v1"}}},
      {"vault.merged_pillars.web.listen",
       "vault",
       "salt/data/common/tenant_group_services/eu/web v1",
       {{"own value", kMinionPath, "absent"},
        {"role secret", kMinionPath, "absent"},
        {"minion", mp + "/web", "absent"},
        {"tenant-group", "salt/data/common/tenant_group_services/eu/web", "v1"},
        {"tenant", "salt/data/common/tenant_services/eu/acme/web", "v1"},
        {"service", "salt/data/services/web", "v1"}}},
      {"vault.tenant_grp_pillars.ntp.server",
       "vault",
       "salt/data/common/tenant_groups/eu/ntp v1",
       {}},
      {"vault.tenant_pillars.contact.mail",
       "vault",
       "salt/data/common/tenants/eu/acme/contact v1",
       {}},
      {"vault.root_password", "vault", own, {}},
      {"vault.other_values.note", "vault", own, {}},
      {"vault.minion_key.private", "vault", own, {}},
      {"vault.mon_password",
       "vault",
       "shared_services/data/monitoring/prod/" + std::string(kDevice) + " v1",
       {}},
      {"vault.mon_realm_password", "vault", "shared_services/data/monitoring/prod v1", {}},
      {"vault.cert.serial", "vault", own, {}},
      {"vault.cert.root_cert", "vault", "pki_prod/cert/ca_chain", {}},
      {"vault.cert.pfx_passwd", "server", "setting PfxPassword", {}},
      {"ID", "server", "the minion ID asked", {}},
      {"netbox.primary_ip4.address", "netbox", "/api/dcim/devices/7/ primary_ip4.address", {}},
      {"netbox.tenant.name", "netbox", "/api/tenancy/tenants/1/ name", {}},
      {"netbox.roles[0]", "netbox", "/api/dcim/devices/7/ custom_fields.salt_roles", {}},
      {"netbox.net_ifaces[0].addresses[0].dflt_net_conf.dns_resolvers[0]",
       "netbox",
       "/api/dcim/sites/1/ custom_fields.dns_servers",
       {}},
      {"netbox.net_ifaces[0].addresses[0].dflt_net_conf.default_route",
       "server",
       "computed from the prefix /api/ipam/prefixes/3/ 192.0.2.0/24",
       {}},
      {"licensing.licenses.Windows Server.seats",
       "licences",
       "licence row 5 (Windows Server) seats",
       {}},
  };
  for (const Case& c : cases) {
    // Every failure is tagged with the leaf path.
    SCOPED_TRACE(c.path);
    const auto& leaf = Leaf(e, c.path);
    EXPECT_EQ(leaf.source, c.source);
    EXPECT_EQ(leaf.at, c.at);
    EXPECT_EQ(leaf.considered, c.considered);
  }
  // listen is 8443, the tenant-group value, not the tenant's 9443, and workers is 8 from the
  // second minion version; so each value matches the winner named in its location.
  EXPECT_EQ(Leaf(e, "vault.cluster_pillars.web.listen").value, codec::Value(codec::Number{"8443"}));
  EXPECT_EQ(Leaf(e, "vault.cluster_pillars.web.frontend.workers").value,
            codec::Value(codec::Number{"8"}));

  // Every secret shows as its length only, wherever it is in the answer.
  const std::string answer = datasources::ExplanationJson(e);
  std::vector<std::string> secrets = Planted();
  // The generated key material is not known beforehand, so a 40-character slice of each stored key
  // is added to the strings that must not appear.
  const codec::Value stored = world().Stored("salt", "minion/prod/" + std::string(kDevice));
  for (const char* key : {"minion_key", "x509_key"}) {
    secrets.push_back(stored.Find(key)->as_string().substr(40, 40));  // a line of the key
  }
  for (const auto& [path, leaf] : e) {
    // These two values must start with the "<secret: " marker; rfind at position 0 is a prefix
    // test.
    if (path == "vault.cert.pfx_bundle" || path == "vault.cert.key8") {
      EXPECT_EQ(leaf.value.as_string().rfind("<secret: ", 0), 0u) << path;
    }
  }
  for (const auto& secret : secrets) {
    EXPECT_EQ(answer.find(secret), std::string::npos) << "secret in the answer: " << secret;
  }
  // Masked values keep only the length, as "<secret: N chars>", where N is the planted string's
  // size.
  EXPECT_EQ(Leaf(e, "vault.root_password").value,
            codec::Value(fmt::format("<secret: {} chars>", kRootPassword.size())));
  EXPECT_EQ(Leaf(e, "vault.shared_pillars.web.db.password").value,
            codec::Value(fmt::format("<secret: {} chars>", kSharedSecret.size())));
}

// Prefix 3 gets a gw field and site 1 loses its custom fields. So the device's route names the
// prefix field, and its resolvers fall to the DefResolvers setting. The VM's prefix 4 has no gw,
// so its route is computed.
TEST_F(ExplainTest, RoutesNameThePrefixFieldAndResolversTheSetting) {
  // The device's prefix sets its gateway; the site names no resolvers, so the setting's apply.
  auto nb = codec::ParseJson(kNetboxWorld);
  nb->as_object().Set("token", std::string(kNetboxToken));
  for (auto& p : nb->as_object().Find("prefixes")->as_array()) {
    if (p.Find("id")->as_number().text == "3") {
      p.as_object().Find("custom_fields")->as_object().Set("gw", "192.0.2.254");
    }
  }
  // Emptying custom_fields removes dns_servers, so only the setting can supply resolvers.
  nb->as_object().Find("sites")->as_array()[0].as_object().Set("custom_fields", codec::Object());
  world().netbox.Control("POST", "/_fake/seed", codec::ToJson(*nb, false));
  // DefResolvers is keyed by site "1", then by "false" or "true", then by family "4"; the explain
  // matches the device's resolvers against either entry.
  Start(R"(
[sources.netbox.DefResolvers."1"."false"]
"4" = ["192.0.2.99"]
[sources.netbox.DefResolvers."1"."true"]
"4" = ["10.0.0.53"]
)");
  const std::string conf = "netbox.net_ifaces[0].addresses[0].";
  const Explanation dev = Explain(kDevice);
  EXPECT_EQ(Leaf(dev, conf + "dflt_net_conf.default_route").at,
            "/api/ipam/prefixes/3/ custom_fields.gw");
  EXPECT_EQ(Leaf(dev, conf + "dflt_net_conf.default_route").source, "netbox");
  // The net_conf leaf names the same prefix field as the route, reached through the address's
  // prefix.
  EXPECT_EQ(Leaf(dev, conf + "net_conf.gw").at, "/api/ipam/prefixes/3/ custom_fields.gw");
  EXPECT_EQ(Leaf(dev, conf + "dflt_net_conf.dns_resolvers[0]").source, "server");
  EXPECT_EQ(Leaf(dev, conf + "dflt_net_conf.dns_resolvers[0]").at, "setting DefResolvers (site 1)");
  const Explanation vm = Explain(kVM);
  EXPECT_EQ(Leaf(vm, conf + "dflt_net_conf.default_route").at,
            "computed from the prefix /api/ipam/prefixes/4/ 10.9.0.0/24");
  // A virtual machine's item path comes from the virtual-machines list, chosen by IsVirtual.
  EXPECT_EQ(Leaf(vm, "netbox.primary_ip4.address").at,
            "/api/virtualization/virtual-machines/8/ primary_ip4.address");
}

TEST_F(ExplainTest, NewMinionListsWhatWouldBeMadeWritesNothingAndALookupMakesExactlyThat) {
  // No lookup runs before the explain, so the minion has no secret in Vault.
  AssembledSource& s = Start();
  world().vault.Reset();
  const Explanation e = Explain(kDevice);
  // Nothing written, nothing issued.
  EXPECT_EQ(world().VaultWrites(), std::vector<std::string>{}) << Debug(e);
  // The minion's secret must still be absent after the explain.
  EXPECT_TRUE(world().Stored("salt", "minion/prod/" + std::string(kDevice)).is_null());

  std::map<std::string, std::string> made;  // path -> source, for what would be made
  // Every would-generate or would-issue leaf carries a null value, since nothing exists yet to
  // show.
  for (const auto& [path, leaf] : e) {
    if (leaf.source == "would-generate" || leaf.source == "would-issue") {
      made[path] = leaf.source + " " + leaf.at;
      EXPECT_TRUE(leaf.value.is_null()) << path;
    }
  }
  const std::string mon = "shared_services/data/monitoring/prod";
  // The certificate, the key pair, the root and role passwords, both monitoring passwords, and the
  // creation stamp that replaces other_values.
  EXPECT_EQ(made, (std::map<std::string, std::string>{
                      {"vault.cert", "would-issue pki_prod/issue/server"},
                      {"vault.merged_pillars.web.db_password", "would-generate " + kMinionPath},
                      {"vault.minion_key.private", "would-generate " + kMinionPath},
                      {"vault.minion_key.public", "would-generate " + kMinionPath},
                      {"vault.mon_password", "would-generate " + mon + "/" + std::string(kDevice)},
                      {"vault.mon_realm_password", "would-generate " + mon},
                      {"vault.other_values.created_by_Varnhold", "would-generate " + kMinionPath},
                      {"vault.role_pillars.web.db_password", "would-generate " + kMinionPath},
                      {"vault.root_password", "would-generate " + kMinionPath},
                  }));

  // The lookup then makes exactly those: the minion's secret with its keys, the certificate,
  // the two monitoring passwords.
  ASSERT_TRUE(s.Lookup(kDevice));
  std::set<std::string> keys;
  const codec::Value stored = world().Stored("salt", "minion/prod/" + std::string(kDevice));
  // The keys the lookup stores are matched against what the explain promised: db_password is the
  // role secret, and x509_key and x509_serial come with the certificate.
  for (const auto& [key, value] : stored.as_object()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"created_by_Varnhold", "db_password", "minion_key",
                                         "root_password", "x509_key", "x509_serial"}));
  EXPECT_FALSE(
      world().Stored("shared_services", "monitoring/prod/" + std::string(kDevice)).is_null());
  EXPECT_FALSE(world().Stored("shared_services", "monitoring/prod").is_null());
  std::size_t issued = 0;
  // Each write whose path contains "/issue/" is one certificate issue; exactly one is expected.
  for (const auto& w : world().VaultWrites()) issued += w.find("/issue/") != std::string::npos;
  EXPECT_EQ(issued, 1u);
}

TEST_F(ExplainTest, UnknownMinionIsNoneAndAsksNothingOfVault) {
  AssembledSource& s = Start();
  world().vault.Reset();
  // Explain succeeds with an empty optional for a minion no source knows.
  auto got = s.Explain(kUnknown);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(*got);
  // Nothing is written to Vault for an unknown minion.
  EXPECT_EQ(world().VaultWrites(), std::vector<std::string>{});
}

}  // namespace
}  // namespace varnhold::server::sources
