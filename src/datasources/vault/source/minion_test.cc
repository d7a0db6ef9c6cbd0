// The Vault minion against a fake Vault: service, role and shared pillars, write-back, names in
// paths, passwords, key pair and certificate.
#include <gtest/gtest.h>

#include <thread>

#include "datasources/vault/source/source_fixture.h"
#include "errs/errs.h"
#include "http/answer_cache.h"

namespace varnhold::vault {
namespace {

using testing::MinionSecret;

constexpr std::string_view kID = "web01.prod.example.org";
constexpr std::string_view kPath = "minion/prod/web01.prod.example.org";

class MinionTest : public testing::VaultSourceTest {
 protected:
  void SetUp() override {
    VaultSourceTest::SetUp();
    Plant("seeded-root-pw");
    Plant(KeyBody(minionKey()));
  }

  // Looks the seeded minion up; the lookup must succeed.
  std::shared_ptr<LiveMinion> Lookup(Client& c, std::string_view id = kID) {
    MinionResult r = c.GetMinion(id);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_NE(r.minion, nullptr);
    if (r.minion) PlantMinion(*r.minion);
    return r.minion;
  }
};

codec::Value Json(std::string_view text) {
  auto v = codec::ParseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : codec::Value();
}

// A seeded certificate of the fake's CA: serial, certificate and key.
struct SeededCert {
  std::string serial, cert, key;
};
SeededCert MakeCert(fakes::HttpFake& f, std::string_view subject, bool expired) {
  auto v = codec::ParseJson(f.Control(
      "POST", "/_fake/vault/pki_cert",
      fmt::format(R"({{"mount": "pki_prod", "subject": "{}", "dns": ["{}"], "expired": {}}})",
                  subject, kID, expired ? "true" : "false")));
  return {v->Find("serial_number")->as_string(), v->Find("certificate")->as_string(),
          v->Find("private_key")->as_string()};
}

std::string CertSecret(const std::string& key, const SeededCert& sc) {
  return MinionSecret(key, fmt::format(R"("x509_serial": "{}", "x509_key": {})", sc.serial,
                                       codec::ToJson(codec::Value(sc.key), false)));
}

// Each case ends with one secret served whole and never a merge of several. In "minion beats both"
// the minion's own {"c": 5} is served without the default's a and b, although the default holds
// them.
TEST_F(MinionTest, ServicePillarsTakeTheMostSpecificSecretWhole) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> secrets;
    std::string tenantGroup, tenant;
    std::string want;  // service values of role web, JSON; "null" for none
  };
  const std::string def = R"({"a": 1, "b": 2})";
  const std::vector<Case> cases = {
      {"default only", {{"services/web", def}}, "tg", "t1", def},
      {"tenant group beats tenant",
       {{"services/web", def},
        {"common/tenant_group_services/tg/web", R"({"a": 3})"},
        {"common/tenant_services/tg/t1/web", R"({"a": 4})"}},
       "tg",
       "t1",
       R"({"a": 3})"},
      {"tenant beats default",
       {{"services/web", def}, {"common/tenant_services/tg/t1/web", R"({"a": 4})"}},
       "tg",
       "t1",
       R"({"a": 4})"},
      {"minion beats both",
       {{"services/web", def},
        {"common/tenant_group_services/tg/web", R"({"a": 3})"},
        {"common/tenant_services/tg/t1/web", R"({"a": 4})"},
        {"minion_services/prod/web01.prod.example.org/web", R"({"c": 5})"}},
       "tg",
       "t1",
       R"({"c": 5})"},
      {"tenant without group is not read",
       {{"services/web", def}, {"common/tenant_services//t1/web", R"({"a": 4})"}},
       "",
       "t1",
       def},
      {"nothing stored", {}, "tg", "t1", "null"},
  };
  // A new Row, the minion's secret, the case's secrets and a new client are made inside the loop,
  // so each case is looked up on its own, apart from the others.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Row row(*this);
    Seed(kMount, {{std::string(kPath), MinionSecret(minionKey())}});
    // Seeding an empty list is skipped. "nothing stored" then has only the minion's own secret,
    // and ClusterValues must stay unset.
    if (!tc.secrets.empty()) Seed(kMount, tc.secrets);
    Client& c = NewClient();
    auto m = Lookup(c);
    ASSERT_NE(m, nullptr);
    // ApplyTenant reports nothing by itself. In the path-name test below, a bad tenant passed here
    // is refused only by the ApplyRoles that follows, which is the call that reads the service
    // secrets.
    m->ApplyTenant(tc.tenantGroup, tc.tenant);
    ASSERT_TRUE(m->ApplyRoles(std::vector<std::string>{"web"}));
    const auto& cluster = m->record().ClusterValues;
    if (tc.want == "null") {
      EXPECT_FALSE(cluster.has_value());
    } else {
      ASSERT_TRUE(cluster.has_value());
      EXPECT_EQ(codec::Value(*cluster->at("web")), Json(tc.want));
    }
    // With an empty tenant group, no request may name tenant_services at all. This proves that the
    // path with an empty group segment is never read, not merely that its value lost.
    if (tc.tenantGroup.empty()) {
      for (const auto& r : Requests()) EXPECT_EQ(r.find("tenant_services"), std::string::npos);
    }
  }
}

TEST_F(MinionTest, MergeLetsOwnSecretBeatRoleSecretBeatServiceValue) {
  // The own secret has x=9, z=7, y=3; the service has x=1, y=2, w=0; y is listed for role web. So
  // w comes from the service, x=9 beats the service's 1, y=3 moves into the role's values and
  // beats 2, and z stays out because the service does not have it.
  Seed(kMount, {{std::string(kPath), MinionSecret(minionKey(), R"("x": 9, "z": 7, "y": 3)")},
                {"services/web", R"({"x": 1, "y": 2, "w": 0})"}});
  // The PwSpec entry makes y a value of role web. The stored y is found, so nothing is generated
  // and IsChanged stays false.
  Client& c = NewClient([](Client& s) { s.PwSpecRaw = PwSpec{{{"y", "web"}}}; });
  auto m = Lookup(c);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->ApplyRoles(std::vector<std::string>{"web"}));
  const Minion& r = m->record();
  // y moved from the own secret to the role's values; x is the own value; z is not added.
  EXPECT_EQ(codec::Value(*r.RoleValues->at("web")), Json(R"({"y": 3})"));
  EXPECT_EQ(codec::Value(*r.MergedValues->at("web")), Json(R"({"w": 0, "x": 9, "y": 3})"));
  EXPECT_EQ(r.OtherValues->Find("y"), nullptr);
  EXPECT_FALSE(m->IsChanged());
}

TEST_F(MinionTest, ApplyRolesKeepsStoredSecretAndPatchesOnlyTheGeneratedOne) {
  Seed(kMount, {{std::string(kPath), MinionSecret(minionKey(), R"("app_key": "kept")")}});
  Client& c = NewClient([](Client& s) {
    // db_password has a generation spec; app_key names only its role. The stored app_key is served
    // unchanged, while the missing db_password is generated and written.
    s.PwSpecRaw = PwSpec{{{"db_password", "web:l20,L20,s"}, {"app_key", "web"}}};
  });
  auto m = Lookup(c);
  ASSERT_NE(m, nullptr);
  // Reset comes after the lookup, so the stats below hold only the requests of ApplyRoles, and the
  // single PATCH counted is its write-back.
  fake().Reset();
  ASSERT_TRUE(m->ApplyRoles(std::vector<std::string>{"web"}));

  const auto& role = *m->record().RoleValues->at("web");
  EXPECT_EQ(role.Find("app_key")->as_string(), "kept");
  const std::string generated = role.Find("db_password")->as_string();
  Plant(generated);
  EXPECT_EQ(generated.size(), 20u);
  EXPECT_EQ(
      generated.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
      std::string::npos);
  EXPECT_FALSE(m->IsChanged());

  // Exactly one patch, carrying exactly the generated key.
  auto stats = Json(fake().Stats());
  std::vector<std::string> patches;
  for (const auto& req : stats.Find("requests")->as_array()) {
    if (req.Find("method")->as_string() == "PATCH")
      patches.push_back(req.Find("body")->as_string());
  }
  // There is exactly one PATCH, and its data holds db_password alone. app_key, already stored, is
  // not written again, yet the stored secret still keeps it.
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(*Json(patches[0]).Find("data"),
            Json(fmt::format(R"({{"db_password": "{}"}})", generated)));
  EXPECT_EQ(Stored(kMount, kPath).Find("db_password")->as_string(), generated);
  EXPECT_EQ(Stored(kMount, kPath).Find("app_key")->as_string(), "kept");
}

// There are 24 roles. Each has a key with a spec (_a), a key without one (_b), a service secret
// whose n is the role's index, and a shared entry on the next role in a ring. For example, r23
// shares with r0, since (23 + 1) % 24 is 0.
TEST_F(MinionTest, ManyRolesFillOneMinionAtOnce) {
  constexpr int kRoles = 24;
  std::vector<std::pair<std::string, std::string>> secrets{
      {std::string(kPath), MinionSecret(minionKey(), R"("r3_a": "stored")")}};
  std::vector<std::string> roles;
  PwSpec spec;
  vault::SharedSecrets shared;
  for (int i = 0; i < kRoles; ++i) {
    const std::string role = fmt::format("r{}", i);
    roles.push_back(role);
    spec.Entries[role + "_a"] = role + ":l10,L10";
    spec.Entries[role + "_b"] = role;
    secrets.emplace_back("services/" + role, fmt::format(R"({{"n": {}, "common": "x"}})", i));
    shared.Roles[role] = {{fmt::format("r{}", (i + 1) % kRoles), {"n", "common"}}};
  }
  Seed(kMount, secrets);
  Client& c = NewClient([&](Client& s) {
    s.PwSpecRaw = spec;
    s.SharedSecrets = shared;
  });
  auto m = Lookup(c);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->ApplyRoles(roles));
  const Minion& r = m->record();
  // Every role gets an entry. The loop checks each role's two keys against the stored secret, its
  // cluster n, and the n of the role it shares; for example, r5 sees n = 6 through r6.
  ASSERT_EQ(r.RoleValues->size(), static_cast<std::size_t>(kRoles));
  EXPECT_EQ(r.RoleValues->at("r3")->Find("r3_a")->as_string(), "stored");
  const codec::Value stored = Stored(kMount, kPath);
  for (int i = 0; i < kRoles; ++i) {
    const std::string role = fmt::format("r{}", i);
    for (const std::string& key : {role + "_a", role + "_b"}) {
      const std::string value = r.RoleValues->at(role)->Find(key)->as_string();
      Plant(value);
      EXPECT_EQ(stored.Find(key)->as_string(), value) << key;
    }
    EXPECT_EQ(r.ClusterValues->at(role)->Find("n")->as_number().text, std::to_string(i));
    const std::string next = fmt::format("r{}", (i + 1) % kRoles);
    EXPECT_EQ(r.SharedValues->at(role)->at(next)->Find("n")->as_number().text,
              std::to_string((i + 1) % kRoles));
  }
  // IsChanged is false after all 24 roles, because every new value already reached the stored
  // secret, as the loop above checks key by key.
  EXPECT_FALSE(m->IsChanged());
}

TEST_F(MinionTest, FailedWriteBackKeepsTheChangePendingUntilTheNextUpdate) {
  Seed(kMount, {{std::string(kPath), MinionSecret(minionKey())}});
  Client& c = NewClient([](Client& s) { s.PwSpecRaw = PwSpec{{{"db_password", "web"}}}; });
  auto m = Lookup(c);
  ASSERT_NE(m, nullptr);
  // fail_count -1 makes every request below salt/data/minion/ fail with 500. ApplyRoles therefore
  // cannot write back and reports failure, while the generated db_password stays among the pending
  // changes.
  fake().Config(R"({"fail_status": 500, "fail_count": -1, "fail_path": "salt/data/minion/"})");
  EXPECT_FALSE(m->ApplyRoles(std::vector<std::string>{"web"}));
  EXPECT_TRUE(m->IsChanged());
  const std::string pending = m->lockGetChanges()->Find("db_password")->as_string();
  Plant(pending);

  // With the faults cleared, update writes the pending value. The stored value equals the one
  // pending before, so nothing was generated a second time.
  fake().Reset();
  ASSERT_TRUE(m->update());
  EXPECT_FALSE(m->IsChanged());
  EXPECT_EQ(Stored(kMount, kPath).Find("db_password")->as_string(), pending);
}

TEST_F(MinionTest, SharedValuesTakeListedKeysWithoutMinionOverride) {
  Seed(kMount, {{std::string(kPath), MinionSecret(minionKey())},
                {"services/db", R"({"host": "db1", "port": 5432, "password": "p"})"},
                {"services/cache", R"({"host": "c1"})"},
                {"minion_services/prod/web01.prod.example.org/db", R"({"host": "mine"})"}});
  // Role web takes host, port and a missing key from db, and host from cache. password is not
  // listed and "absent" is not stored, so neither appears. The minion_services override of db's
  // host does not reach shared values.
  Client& c = NewClient([](Client& s) {
    s.SharedSecrets =
        vault::SharedSecrets{{{"web", {{"db", {"host", "port", "absent"}}, {"cache", {"host"}}}}}};
  });
  auto m = Lookup(c);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->ApplyRoles(std::vector<std::string>{"web"}));
  const auto want = Json(R"({"cache": {"host": "c1"}, "db": {"host": "db1", "port": 5432}})");
  auto asValue = [](const RoleMap& rm) {
    codec::Object o;
    for (const auto& [k, v] : rm) o.Set(k, v ? codec::Value(*v) : codec::Value());
    return codec::Value(o);
  };
  ASSERT_TRUE(m->record().SharedValues.has_value());
  EXPECT_EQ(asValue(*m->record().SharedValues->at("web")), want);

  // A second run delivers the same keys again: the first values stay, with a warning.
  Seed(kMount, {{"services/db", R"({"host": "db2", "port": 1})"}});
  ASSERT_TRUE(m->ApplyRoles(std::vector<std::string>{"web"}));
  EXPECT_EQ(asValue(*m->record().SharedValues->at("web")), want);
  // The warning is searched over every line the sink holds, and its exact wording is part of what
  // the test pins.
  bool warned = false;
  for (const auto& line : sink_->Lines()) {
    warned |= line.find(
                  "Encountered duplicate key! MID 'web01.prod.example.org', role 'web', "
                  "shared role 'db', key 'host'") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

// Keys are the path below the tenant's root. The secret at tg/t1 itself becomes "", and
// tg/t2/db/main becomes "db/main". The values of two tenants of one group end up in one map.
TEST_F(MinionTest, TenantPillarsAreKeyedByTheirPathBelowTheRoot) {
  Seed(kMount, {{std::string(kPath), MinionSecret(minionKey())},
                {"common/tenants/tg/t1", R"({"root": true})"},
                {"common/tenants/tg/t2/db/main", R"({"name": "main"})"},
                {"common/tenant_groups/tg/net", R"({"vlan": 7})"}});
  Client& c = NewClient();
  auto m = Lookup(c);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->GetTenantSecrets("tg", "t1"));
  ASSERT_TRUE(m->GetTenantSecrets("tg", "t2"));
  ASSERT_TRUE(m->GetTenantGroupSecrets("tg"));
  EXPECT_EQ(codec::ToJson(m->record().TenantValues, false),
            R"({"":{"root":true},"db/main":{"name":"main"}})");
  EXPECT_EQ(codec::ToJson(m->record().TenantGroupValues, false), R"({"net":{"vlan":7}})");
}

TEST_F(MinionTest, NamesThatWouldLeaveTheirFolderAreRefusedBeforeAnyRequest) {
  Seed(kMount, {{std::string(kPath), MinionSecret(minionKey())},
                {"minion/prod/db1", R"({"root_password": "other-minions-secret"})"}});
  Plant("other-minions-secret");
  Client& c = NewClient([](Client& s) { s.PwSpecRaw = PwSpec{{{"k", "../x"}}}; });
  auto m = Lookup(c);
  ASSERT_NE(m, nullptr);

  struct Case {
    std::string name;
    std::function<Status(LiveMinion&)> call;
    std::string field;  // named in the error; empty: no error wanted
  };
  const std::vector<Case> cases = {
      {"role ../x", [](LiveMinion& lm) { return lm.ApplyRoles(std::vector<std::string>{"../x"}); },
       "role"},
      {"role reaching another minion",
       [](LiveMinion& lm) {
         return lm.ApplyRoles(std::vector<std::string>{"../../minion/prod/db1"});
       },
       "role"},
      {"tenant a/b",
       [](LiveMinion& lm) {
         lm.ApplyTenant("tg", "a/b");
         return lm.ApplyRoles(std::vector<std::string>{"web"});
       },
       "tenant"},
      {"tenant secrets a/b", [](LiveMinion& lm) { return lm.GetTenantSecrets("tg", "a/b"); },
       "tenant"},
      {"tenant group ..", [](LiveMinion& lm) { return lm.GetTenantGroupSecrets(".."); },
       "tenant group"},
      {"tenant group with control character",
       [](LiveMinion& lm) { return lm.GetTenantGroupSecrets("tg\n"); }, "tenant group"},
      {"empty tenant group reads nothing",
       [](LiveMinion& lm) { return lm.GetTenantGroupSecrets(""); }, ""},
      {"empty tenant reads nothing", [](LiveMinion& lm) { return lm.GetTenantSecrets("tg", " "); },
       ""},
  };
  // Reset comes first; after it no request at all may follow, so every name is checked before a
  // path is built. An error must contain "invalid <field> ". The empty group and the tenant made
  // of one space succeed without reading anything.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake().Reset();
    Status st = tc.call(*m);
    EXPECT_EQ(Requests(), std::vector<std::string>{});
    if (tc.field.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find("invalid " + tc.field + " "), std::string::npos)
          << st.error().Text();
    }
  }
  // Every role case was refused, so RoleValues was never set.
  EXPECT_FALSE(m->record().RoleValues.has_value());
}

// Only another minion of prod is seeded, so the realm exists, and GetCreateMinion makes this
// minion there, generating everything it lacks.
TEST_F(MinionTest, NewMinionGetsPasswordsKeysAndCertificateStoredAndReadBackEqual) {
  Seed(kMount, {{"minion/prod/other.prod.example.org", MinionSecret(minionKey())}});
  Client& c = NewClient();
  MinionResult created = c.GetCreateMinion(kID);
  ASSERT_FALSE(created.err) << created.err.Text();
  ASSERT_NE(created.minion, nullptr);
  PlantMinion(*created.minion);
  const Minion& r = created.minion->record();

  // Root password length 12 to 16 and monitoring password length 32 are checked. The Salt key must
  // have 4096 bits. MonRealm becomes prod because getRealmMonPassword sets it once the realm
  // password is filled and MonRealm is still unset.
  ASSERT_TRUE(r.RootPassword && r.MonPassword && r.MonRealmPassword);
  EXPECT_GE(r.RootPassword->size(), 12u);
  EXPECT_LE(r.RootPassword->size(), 16u);
  EXPECT_EQ(r.MonPassword->size(), 32u);
  EXPECT_EQ(r.MonRealm, "prod");
  ASSERT_TRUE(r.SaltKeys && r.SaltKeys->Private && r.SaltKeys->Public);
  EXPECT_EQ(GetPrivateKeySize(*r.SaltKeys->Private).value_or(0), 4096);
  ASSERT_TRUE(r.Cert && r.Cert->Serial && r.Cert->Key && r.Cert->Cert && r.Cert->Root);
  EXPECT_TRUE(r.Cert->HasServer);
  // IsChanged is false: each generated value was already written back.
  EXPECT_FALSE(created.minion->IsChanged());

  // The minion's secret holds the root password, key, serial and certificate key. The monitoring
  // passwords sit in shared_services: the minion's under monitoring/prod/<id> and the realm's
  // under monitoring/prod.
  const codec::Value stored = Stored(kMount, kPath);
  EXPECT_EQ(stored.Find("root_password")->as_string(), *r.RootPassword);
  EXPECT_EQ(stored.Find("minion_key")->as_string(), r.SaltKeys->Private->Text);
  EXPECT_EQ(stored.Find("x509_serial")->as_string(), *r.Cert->Serial);
  EXPECT_EQ(stored.Find("x509_key")->as_string(), *r.Cert->Key);
  EXPECT_NE(stored.Find("created_by_Varnhold"), nullptr);
  EXPECT_EQ(Stored("shared_services", "monitoring/prod/web01.prod.example.org")
                .Find("nsca_ng_psk")
                ->as_string(),
            *r.MonPassword);
  EXPECT_EQ(Stored("shared_services", "monitoring/prod").Find("nsca_ng_psk")->as_string(),
            *r.MonRealmPassword);

  // A later lookup reads everything back and generates nothing.
  fake().Reset();
  // Nothing is missing now. getRootPassword and getMinionKeys take stored values, monPassword
  // finds nsca_ng_psk at its first read, and the serial is read back, so only GET and LIST may
  // appear.
  auto again = Lookup(c);
  ASSERT_NE(again, nullptr);
  const Minion& a = again->record();
  EXPECT_EQ(a.RootPassword, r.RootPassword);
  EXPECT_EQ(a.MonPassword, r.MonPassword);
  EXPECT_EQ(a.MonRealmPassword, r.MonRealmPassword);
  EXPECT_EQ(a.SaltKeys, r.SaltKeys);
  EXPECT_EQ(a.Cert->Serial, r.Cert->Serial);
  EXPECT_EQ(a.Cert->Cert, r.Cert->Cert);
  for (const auto& req : Requests()) {
    EXPECT_TRUE(req.starts_with("GET ") || req.starts_with("LIST ")) << req;
  }
}

// Two threads create the same minion at once, and the jthreads join at the end of the block before
// the results are read. Both must end with the root password and key pair that Vault stores.
TEST_F(MinionTest, ConcurrentCreationOfOneMinionEndsWithOneStoredRootPassword) {
  Seed(kMount, {{"minion/prod/other.prod.example.org", MinionSecret(minionKey())}});
  Client& c = NewClient();
  MinionResult results[2];
  {
    std::jthread a([&] { results[0] = c.GetCreateMinion(kID); });
    std::jthread b([&] { results[1] = c.GetCreateMinion(kID); });
  }
  for (auto& r : results) {
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_NE(r.minion, nullptr);
    PlantMinion(*r.minion);
  }
  const auto& pw0 = results[0].minion->record().RootPassword;
  EXPECT_EQ(pw0, results[1].minion->record().RootPassword);
  EXPECT_EQ(Stored(kMount, kPath).Find("root_password")->as_string(), *pw0);
  EXPECT_EQ(results[0].minion->record().SaltKeys, results[1].minion->record().SaltKeys);
}

TEST_F(MinionTest, CreationThatLosesTheRaceGoesOnWithTheStoredSecret) {
  Seed(kMount, {{"minion/prod/other.prod.example.org", MinionSecret(minionKey())}});
  Client& c = NewClient();
  MinionResult winner = c.GetCreateMinion(kID);
  ASSERT_FALSE(winner.err) << winner.err.Text();
  PlantMinion(*winner.minion);
  const codec::Value before = Stored(kMount, kPath);

  // Another server read "absent" just before the winner wrote: its create must not replace
  // the filled secret with a bare creation stamp.
  fake().Config(
      R"({"fail_status": 404, "fail_count": 1, "fail_path": "salt/data/minion/prod/web01"})");
  // CreateMinion is called directly, without a lookup first. Its write must meet the filled secret
  // and leave it equal to before, and the minion must serve the winner's root password and keys.
  MinionResult loser = CreateMinion(kID, c);
  ASSERT_FALSE(loser.err) << loser.err.Text();
  ASSERT_NE(loser.minion, nullptr);
  PlantMinion(*loser.minion);
  EXPECT_EQ(Stored(kMount, kPath), before);
  EXPECT_EQ(loser.minion->record().RootPassword, winner.minion->record().RootPassword);
  EXPECT_EQ(loser.minion->record().SaltKeys, winner.minion->record().SaltKeys);
}

// Another server created the minion between this lookup's read and its create: the lookup
// gives the minion as stored.
TEST_F(MinionTest, GetCreateOfAMinionCreatedMeanwhileGivesTheStoredOne) {
  // The secret exists, but the single 404 makes the first read miss it. GetCreateMinion therefore
  // goes on to create, and it must end by serving the seeded root password.
  Seed(kMount, {{std::string(kPath), MinionSecret(minionKey())}});
  Client& c = NewClient();
  fake().Config(
      R"({"fail_status": 404, "fail_count": 1, "fail_path": "salt/data/minion/prod/web01"})");
  MinionResult r = c.GetCreateMinion(kID);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_NE(r.minion, nullptr);
  PlantMinion(*r.minion);
  EXPECT_EQ(r.minion->record().RootPassword, "seeded-root-pw");
}

TEST_F(MinionTest, TwoNewMinionsOfOneRealmShareTheRealmPasswordVaultHolds) {
  const std::string a = "a.prod.example.org", b = "b.prod.example.org";
  Seed(kMount, {{"minion/prod/" + a, MinionSecret(minionKey())},
                {"minion/prod/" + b, MinionSecret(minionKey())}});
  Client& c = NewClient();
  // The first write of the realm's password waits for the second: both lookups have found
  // nothing, and one of them meets the check-and-set conflict.
  fake().Control("POST", "/_fake/vault/barrier",
                 R"({"path": "^shared_services/data/monitoring/prod$", "parties": 2})");
  // Both lookups need monitoring/prod. In monPassword each first read misses, and each POSTs with
  // cas 0, held by the barrier until both arrive. One wins; the other meets the check-and-set
  // conflict, reads again with kOwn sharing, finds nsca_ng_psk and takes it without writing. That
  // gives exactly two POSTs.
  MinionResult results[2];
  {
    std::jthread ta([&] { results[0] = c.GetMinion(a); });
    std::jthread tb([&] { results[1] = c.GetMinion(b); });
  }
  for (auto& r : results) {
    ASSERT_FALSE(r.err) << r.err.Text();
    PlantMinion(*r.minion);
  }
  const auto& pw = results[0].minion->record().MonRealmPassword;
  EXPECT_EQ(pw, results[1].minion->record().MonRealmPassword);
  EXPECT_EQ(Stored("shared_services", "monitoring/prod").Find("nsca_ng_psk")->as_string(), *pw);
  // Both tried to create it: the second met the conflict and took the stored one.
  EXPECT_EQ(CountRequests("POST /v1/shared_services/data/monitoring/prod"), 2u);
}

// Another writer changes the minion's monitoring secret between its read and the write: the
// write meets the conflict, reads again and keeps what the other stored.
TEST_F(MinionTest, MonitoringPasswordWriteRetriesOnConflictKeepingTheOtherWritersValues) {
  struct Case {
    std::string name;
    std::string interposed;  // the other writer's change
    int count;               // made before that many writes in a row
    std::string want;        // the password served; empty: the one generated
    std::size_t writes;
    std::string wantError;  // empty: none
  };
  // Traced through monPassword. With other2 interposed once, the first write conflicts, the reread
  // finds no nsca_ng_psk, and the same generated password goes out again over other and other2:
  // two writes. With theirs-psk interposed, the reread serves it after one write. Four conflicts
  // give five writes. Five conflicts use up kCasAttempts, and the lookup fails with the last
  // conflict's error.
  const std::vector<Case> cases = {
      {"other key added", R"({"other2": "y"})", 1, "", 2, ""},
      {"password stored by the other", R"({"nsca_ng_psk": "theirs-psk"})", 1, "theirs-psk", 1, ""},
      {"a conflict at each of 4 writes, the 5th stored", R"({"other2": "y"})", 4, "", 5, ""},
      {"a conflict at each of the 5 writes", R"({"other2": "y"})", 5, "", 5, "check-and-set"},
  };
  const std::string path = "monitoring/prod/web01.prod.example.org";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Row row(*this);
    Plant("theirs-psk");
    Seed(kMount, {{std::string(kPath), MinionSecret(minionKey())}});
    // The minion's monitoring secret already exists with another key. The write therefore carries
    // its version as cas and must keep "other" beside the password.
    Seed("shared_services", {{path, R"({"other": "x"})"}});
    Client& c = NewClient();
    fake().Control("POST", "/_fake/vault/interpose",
                   fmt::format(R"({{"path": "shared_services/{}", "data": {}, "count": {}}})", path,
                               tc.interposed, tc.count));
    const std::string write = "POST /v1/shared_services/data/" + path;
    if (!tc.wantError.empty()) {
      MinionResult r = c.GetMinion(kID);
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.Text().find(tc.wantError), std::string::npos) << r.err.Text();
      EXPECT_EQ(CountRequests(write), tc.writes);
      // A lookup that spent its whole budget leaves no nsca_ng_psk stored.
      EXPECT_EQ(Stored("shared_services", path).Find("nsca_ng_psk"), nullptr);
      continue;
    }
    auto m = Lookup(c);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(CountRequests(write), tc.writes);
    const codec::Value stored = Stored("shared_services", path);
    EXPECT_EQ(stored.Find("nsca_ng_psk")->as_string(), *m->record().MonPassword);
    EXPECT_EQ(stored.Find("other")->as_string(), "x");
    if (tc.want.empty()) {
      EXPECT_EQ(stored.Find("other2")->as_string(), "y");
    } else {
      EXPECT_EQ(*m->record().MonPassword, tc.want);
    }
  }
}

// Another server writes the minion's secret between this lookup's read and its write-back:
// every value Vault then holds is served, and only what is still missing is written.
TEST_F(MinionTest, WriteBackConflictKeepsWhatVaultHoldsAndWritesOnlyWhatIsMissing) {
  struct Case {
    std::string name;
    std::string interposed;
    int count;              // conflicts in a row
    std::string wantRoot;   // empty: the generated one
    std::string wantDb;     // empty: the generated one
    std::string wantError;  // empty: none
  };
  // The secret already holds the key and certificate, so the write-back carries the generated root
  // password and, after ApplyRoles, db_password. Whatever the other writer stored wins over what
  // was generated: theirs-root and theirs-db are served and stay stored, and an unrelated note
  // survives.
  const std::vector<Case> cases = {
      {"unrelated key stored meanwhile", R"({"note": "n"})", 1, "", "", ""},
      {"root password stored meanwhile", R"({"root_password": "theirs-root"})", 1, "theirs-root",
       "", ""},
      {"role secret stored meanwhile", R"({"db_password": "theirs-db"})", 1, "", "theirs-db", ""},
      {"a conflict at each of 4 writes, the 5th stored", R"({"note": "n"})", 4, "", "", ""},
      {"a conflict at each of the 5 writes", R"({"note": "n"})", 5, "", "",
       "changed under each of 5"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Row row(*this);
    Plant("theirs-root");
    Plant("theirs-db");
    const SeededCert sc = MakeCert(fake(), "/CN=web01.prod.example.org/OU=prod", false);
    Plant(KeyBody(sc.key));
    Seed(kMount, {{std::string(kPath),
                   fmt::format(R"({{"minion_key": {}, "x509_serial": "{}", "x509_key": {}}})",
                               codec::ToJson(codec::Value(minionKey()), false), sc.serial,
                               codec::ToJson(codec::Value(sc.key), false))}});
    Client& c = NewClient([](Client& s) { s.PwSpecRaw = PwSpec{{{"db_password", "web"}}}; });
    fake().Control("POST", "/_fake/vault/interpose",
                   fmt::format(R"({{"path": "salt/{}", "data": {}, "count": {}}})", kPath,
                               tc.interposed, tc.count));
    MinionResult r = c.GetMinion(kID);
    ASSERT_NE(r.minion, nullptr);
    PlantMinion(*r.minion);
    // A budget spent during the lookup shows as r.err, and one spent during ApplyRoles shows as
    // its status. Both end up in one Status, so a single check covers them.
    Status roles = r.err ? Fail(r.err) : r.minion->ApplyRoles(std::vector<std::string>{"web"});
    if (!tc.wantError.empty()) {
      ASSERT_FALSE(roles);
      EXPECT_NE(roles.error().Text().find(tc.wantError), std::string::npos) << roles.error().Text();
      continue;
    }
    ASSERT_TRUE(roles) << roles.error().Text();
    const Minion& rec = r.minion->record();
    const std::string db = rec.RoleValues->at("web")->Find("db_password")->as_string();
    Plant(db);
    const codec::Value stored = Stored(kMount, kPath);
    EXPECT_EQ(stored.Find("root_password")->as_string(), *rec.RootPassword);
    EXPECT_EQ(stored.Find("db_password")->as_string(), db);
    if (!tc.wantRoot.empty()) {
      EXPECT_EQ(*rec.RootPassword, tc.wantRoot);
    }
    if (!tc.wantDb.empty()) {
      EXPECT_EQ(db, tc.wantDb);
    }
    if (tc.interposed.find("note") != std::string::npos) {
      EXPECT_EQ(stored.Find("note")->as_string(), "n");
    }
    // IsChanged is false: what was missing was written, and what Vault held was taken.
    EXPECT_FALSE(r.minion->IsChanged());
  }
}

TEST_F(MinionTest, ExpiredCertificateIsSignedAgainUnderTheRoleOfItsUnitsWithTheSameKey) {
  const SeededCert old = MakeCert(fake(), "/CN=web01.prod.example.org/OU=Prod/OU=Web", true);
  Plant(KeyBody(old.key));
  // In getCert, a serial and key are stored but no certificate is held, so fetchCert reads it from
  // pki_prod. It is expired, so getCsr yields the realm and role and next becomes kSign, which
  // posts to sign/web. Signing returns no key, so storeCert writes only x509_serial, and the old
  // key stays stored and served.
  Seed(kMount, {{std::string(kPath), CertSecret(minionKey(), old)}});
  Client& c = NewClient();
  auto m = Lookup(c);
  ASSERT_NE(m, nullptr);
  const auto& cert = *m->record().Cert;
  EXPECT_NE(cert.Serial, old.serial);
  EXPECT_EQ(cert.Key, old.key);
  EXPECT_EQ(CountRequests("POST /v1/pki_prod/sign/web"), 1u);
  EXPECT_EQ(CountRequests("POST /v1/pki_prod/issue/server"), 0u);
  const codec::Value stored = Stored(kMount, kPath);
  EXPECT_EQ(stored.Find("x509_serial")->as_string(), *cert.Serial);
  EXPECT_EQ(stored.Find("x509_key")->as_string(), old.key);
  EXPECT_NE(cert.Cert, std::nullopt);
  EXPECT_NE(*cert.Cert, old.cert);
}

// A certificate the server issued itself is renewed, once expired, under the realm and role its
// PKI role wrote into it as organisational units; without them it cannot be renewed.
TEST_F(MinionTest, IssuedCertificateIsRenewedUnderTheUnitsItsRoleWroteIntoIt) {
  struct Case {
    std::string name;
    std::string units;  // the PKI role's "ou"
    bool renewed;
  };
  // pki_prod's role "server" gets the case's units; the suite's roles come back at the end.
  struct Restore {
    ~Restore() {
      fake().Control("POST", "/_fake/vault/pki",
                     R"({"mount": "pki_prod", "roles": ["server", "web"]})");
    }
  } restore;
  for (const Case& tc :
       {Case{"realm and role", R"(["prod", "server"])", true}, Case{"no units", "[]", false}}) {
    SCOPED_TRACE(tc.name);
    const Row row(*this);
    fake().Control("POST", "/_fake/vault/pki",
                   fmt::format(R"({{"mount": "pki_prod", "roles": {{"server": {{
                       "allowed_domains": ["example.org"], "allow_subdomains": true,
                       "ou": {}}}}}}})",
                               tc.units));
    Seed(kMount, {{std::string(kPath), MinionSecret(minionKey())}});
    // The first lookup, with a fresh client, gets a certificate issued already expired. The second
    // lookup, with another fresh client, finds it expired and must sign it under the units the
    // role wrote, prod and server, which gives sign/server. Without units the lookup fails with
    // ErrNoPkiRealm.
    fake().Control("POST", "/_fake/vault/settings", R"({"issue_expired": true})");
    ASSERT_NE(Lookup(NewClient()), nullptr);
    fake().Control("POST", "/_fake/vault/settings", R"({"issue_expired": false})");
    MinionResult r = NewClient().GetMinion(kID);
    if (r.minion) PlantMinion(*r.minion);
    EXPECT_EQ(CountRequests("POST /v1/pki_prod/issue/server"), 1u);
    if (tc.renewed) {
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(CountRequests("POST /v1/pki_prod/sign/server"), 1u);
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.Text().find(errs::ErrNoPkiRealm.Text()), std::string::npos) << r.err.Text();
    }
  }
}

TEST_F(MinionTest, CertificateOutcomeByAnswerForTheStoredSerial) {
  struct Case {
    std::string name;
    std::string fault;  // fake configuration; empty: none
    bool vanished;      // the serial is unknown to the mount
    bool revoked;       // the mount has revoked it
    bool wantError, wantIssue;
  };
  // In fetchCert, a serial the mount does not know fails as not found, so missing is set and
  // getCert issues anew. A non-zero revocation_time is treated as missing too. A 500 on the serial
  // read is an error but not missing, so the lookup fails, nothing is issued and the stored serial
  // and key stay. The fault's pattern needs two hex digits and a colon, plain or percent-encoded,
  // so /cert/ca_chain is not hit.
  const std::vector<Case> cases = {
      {"valid certificate is kept", "", false, false, false, false},
      {"vanished serial is issued anew", "", true, false, false, true},
      {"revoked certificate is issued anew", "", false, true, false, true},
      {"server error is an error",
       R"j({"fail_status": 500, "fail_count": -1, "fail_path": "/cert/[0-9a-f]{2}(:|%3[aA])"})j",
       false, false, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Row row(*this);
    SeededCert sc = MakeCert(fake(), "/CN=web01.prod.example.org/OU=prod/OU=web", false);
    Plant(KeyBody(sc.key));
    // This serial is one the mount never issued. The key stays the real one, so only the serial is
    // unknown.
    if (tc.vanished) sc.serial = "de:ad:be:ef";
    Seed(kMount, {{std::string(kPath), CertSecret(minionKey(), sc)}});
    Client& c = NewClient();
    if (tc.revoked) {
      codec::Object body;
      body.Set("serial_number", sc.serial);
      // The certificate is revoked through the client before the lookup, so fetchCert finds
      // revocation_time set.
      ASSERT_TRUE(c.App.Write("pki_prod", "revoke", body));
    }
    if (!tc.fault.empty()) fake().Config(tc.fault);
    MinionResult r = c.GetMinion(kID);
    if (r.minion) PlantMinion(*r.minion);
    EXPECT_EQ(static_cast<bool>(r.err), tc.wantError) << r.err.Text();
    EXPECT_EQ(CountRequests("POST /v1/pki_prod/issue/server"), tc.wantIssue ? 1u : 0u);
    const codec::Value stored = Stored(kMount, kPath);
    if (tc.wantIssue) {
      EXPECT_NE(stored.Find("x509_serial")->as_string(), sc.serial);
      EXPECT_EQ(stored.Find("x509_serial")->as_string(), *r.minion->record().Cert->Serial);
    } else {
      EXPECT_EQ(stored.Find("x509_serial")->as_string(), sc.serial);
      EXPECT_EQ(stored.Find("x509_key")->as_string(), sc.key);
    }
    // Every case that succeeds ends with a certificate holding a PFX.
    if (!tc.wantError) {
      ASSERT_TRUE(r.minion->record().Cert.has_value());
      EXPECT_TRUE(r.minion->record().Cert->PFX.has_value());
    }
  }
}

TEST_F(MinionTest, ChainIsSplitIntoIssuersAndRoot) {
  struct Case {
    std::string realm;
    std::size_t issuers;
    bool rootIsIssuer;
  };
  // pki_prod holds a root only (a chain of one); pki_dev an intermediate under the root.
  for (const Case& tc : {Case{"prod", 1, true}, Case{"dev", 1, false}}) {
    SCOPED_TRACE(tc.realm);
    const Row row(*this);
    const std::string id = "web01." + tc.realm + ".example.org";
    Seed(kMount, {{"minion/" + tc.realm + "/" + id, MinionSecret(minionKey())}});
    Client& c = NewClient();
    auto m = Lookup(c, id);
    ASSERT_NE(m, nullptr);
    const auto& cert = *m->record().Cert;
    ASSERT_TRUE(cert.Issuers && cert.Root && cert.TrustChain);
    EXPECT_EQ(cert.Issuers->size(), tc.issuers);
    EXPECT_EQ(cert.Issuers->front() == *cert.Root, tc.rootIsIssuer);
    EXPECT_EQ(*cert.TrustChain, (std::vector<std::string>{cert.Issuers->front(), *cert.Root}));
  }
}

// getRootPassword takes the stored root password and calls lockDelOther, and getMinionKeys does
// the same for minion_key. Neither stays among the other values, and the stored root password is
// not rewritten.
TEST_F(MinionTest, StoredRootPasswordIsKeptWithoutChange) {
  Seed(kMount, {{std::string(kPath), MinionSecret(minionKey())}});
  Client& c = NewClient();
  auto m = Lookup(c);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->record().RootPassword, "seeded-root-pw");
  EXPECT_EQ(m->record().OtherValues->Find("root_password"), nullptr);
  EXPECT_EQ(m->record().OtherValues->Find("minion_key"), nullptr);
  const codec::Value stored = Stored(kMount, kPath);
  EXPECT_EQ(stored.Find("root_password")->as_string(), "seeded-root-pw");
}

// monPassword copies the existing secret's data and sets nsca_ng_psk in it before writing, so
// other survives. The realm's stored password is served as read.
TEST_F(MinionTest, MonitoringPasswordIsPatchedIntoAnExistingSecret) {
  Seed(kMount, {{std::string(kPath), MinionSecret(minionKey())}});
  Seed("shared_services", {{"monitoring/prod/web01.prod.example.org", R"({"other": "x"})"},
                           {"monitoring/prod", R"({"nsca_ng_psk": "realm-wide-stored"})"}});
  Plant("realm-wide-stored");
  Client& c = NewClient();
  auto m = Lookup(c);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->record().MonRealmPassword, "realm-wide-stored");
  const codec::Value stored = Stored("shared_services", "monitoring/prod/web01.prod.example.org");
  EXPECT_EQ(stored.Find("other")->as_string(), "x");
  EXPECT_EQ(stored.Find("nsca_ng_psk")->as_string(), *m->record().MonPassword);
}

// A value of the minion's own secret that is read as text and holds anything else fails the
// lookup, naming the key: it is neither served nor replaced.
TEST_F(MinionTest, StoredValueThatIsNotTextFailsTheLookupAndIsKept) {
  for (const std::string key : {"root_password", "minion_key", "x509_serial", "x509_key"}) {
    SCOPED_TRACE(key);
    const Row row(*this);
    const SeededCert sc = MakeCert(fake(), "/CN=web01.prod.example.org/OU=prod", false);
    Plant(KeyBody(sc.key));
    auto secret = Json(CertSecret(minionKey(), sc)).as_object();
    secret.Set(key, codec::Value::Int(42));
    Seed(kMount, {{std::string(kPath), codec::ToJson(secret, false)}});
    Client& c = NewClient();
    MinionResult r = c.GetMinion(kID);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Text().find(fmt::format("the stored value of \"{}\" is not text", key)),
              std::string::npos)
        << r.err.Text();
    EXPECT_EQ(Stored(kMount, kPath).Find(key)->as_number().text, "42");
    EXPECT_EQ(CountRequests("POST /v1/pki_prod/issue/server"), 0u);
  }
}

// The issued certificates of a PKI mount: {"issued": [serials], "revoked": [serials]}.
codec::Value Issued(fakes::HttpFake& f, std::string_view mount) {
  return Json(f.Control("GET", fmt::format("/_fake/vault/pki_issued/{}", mount)));
}

// The faults of the fake met so far, as "METHOD path status".
std::vector<std::string> FaultsMet(fakes::HttpFake& f) {
  const codec::Value met = Json(f.Control("GET", "/_fake/vault/write_faults"));
  std::vector<std::string> out;
  for (const auto& m : met.Find("met")->as_array()) out.push_back(m.as_string());
  return out;
}

// One injected failure in a lookup of a new minion: in the first one, after the new certificate
// was stored, or in the next one, reading the stored certificate back. The lookup that meets it
// fails without issuing another; a later lookup serves the stored certificate, the only one
// ever issued.
TEST_F(MinionTest, CertificateSurvivesAFailureAfterItWasIssued) {
  struct Case {
    std::string name;
    int failing;        // the lookup that meets the fault: 0 the first, 1 the next
    std::string fault;  // write_faults of the fake
    std::string met;    // how the fake reports the fault met, up to the serial
  };
  // In the first case, skip 1 lets the certificate's write-back pass and fails the next PATCH of
  // the secret, so the first lookup fails with its certificate already stored. In the other two,
  // the next lookup's read of the serial or of the chain fails. fetchCert sets missing only for a
  // not-found serial read, so neither leads to issuing.
  const std::vector<Case> cases = {
      {"write-back after the certificate was stored", 0,
       R"([{"method": "PATCH", "path": "salt/data/minion/", "skip": 1, "status": 500}])",
       "PATCH /v1/salt/data/" + std::string(kPath) + " 500"},
      {"read of the stored certificate", 1,
       R"j([{"method": "GET", "path": "/cert/[0-9a-f]{2}(:|%3[aA])", "status": 500}])j",
       "GET /v1/pki_prod/cert/"},
      {"read of the CA chain", 1,
       R"([{"method": "GET", "path": "/cert/ca_chain$", "status": 503}])",
       "GET /v1/pki_prod/cert/ca_chain 503"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Row row(*this);
    // The key pair is stored; the root password and the certificate are made by the lookup.
    Seed(kMount,
         {{std::string(kPath), fmt::format(R"({{"minion_key": {}}})",
                                           codec::ToJson(codec::Value(minionKey()), false))}});
    Client& c = NewClient();
    // Lookups before the failing one run without faults. The fault is armed only for lookup number
    // failing, and only that lookup may fail.
    for (int lookup = 0; lookup <= tc.failing; ++lookup) {
      if (lookup == tc.failing) fake().Control("POST", "/_fake/vault/write_faults", tc.fault);
      MinionResult r = c.GetMinion(kID);
      if (r.minion) PlantMinion(*r.minion);
      EXPECT_EQ(static_cast<bool>(r.err), lookup == tc.failing);
    }
    const std::vector<std::string> met = FaultsMet(fake());
    ASSERT_EQ(met.size(), 1u);
    EXPECT_TRUE(met[0].starts_with(tc.met)) << met[0];
    // Over all lookups there is one issue request.
    EXPECT_EQ(CountRequests("POST /v1/pki_prod/issue/server"), 1u);

    // This last lookup, without faults, must serve the stored certificate. The mount lists it as
    // the only one issued, with none revoked.
    MinionResult last = c.GetMinion(kID);
    ASSERT_FALSE(last.err) << last.err.Text();
    PlantMinion(*last.minion);
    const auto& cert = *last.minion->record().Cert;
    const codec::Value stored = Stored(kMount, kPath);
    EXPECT_EQ(stored.Find("x509_serial")->as_string(), *cert.Serial);
    EXPECT_EQ(stored.Find("x509_key")->as_string(), *cert.Key);
    const codec::Value issued = Issued(fake(), "pki_prod");
    ASSERT_EQ(issued.Find("issued")->as_array().size(), 1u);
    EXPECT_TRUE(issued.Find("revoked")->as_array().empty());
    EXPECT_EQ(issued.Find("issued")->as_array().back().as_string(), *cert.Serial);
  }
}

// The new certificate's write-back meets another writer's change at each attempt: it is
// stored at the last of kCasAttempts writes, and after that many the lookup fails.
TEST_F(MinionTest, CertificateWriteBackGivesUpAfterItsCheckAndSetBudget) {
  const struct {
    int conflicts;
    bool stored;
  } cases[] = {{vaultapp::kCasAttempts - 1, true}, {vaultapp::kCasAttempts, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.conflicts);
    const Row row(*this);
    Seed(kMount, {{std::string(kPath), MinionSecret(minionKey())}});
    Client& c = NewClient();
    fake().Control("POST", "/_fake/vault/interpose",
                   fmt::format(R"({{"path": "salt/{}", "data": {{"note": "n"}}, "count": {}}})",
                               kPath, tc.conflicts));
    MinionResult r = c.GetMinion(kID);
    if (r.minion) PlantMinion(*r.minion);
    EXPECT_EQ(CountRequests("PATCH /v1/salt/data/" + std::string(kPath)),
              static_cast<std::size_t>(vaultapp::kCasAttempts));
    const codec::Value stored = Stored(kMount, kPath);
    EXPECT_EQ(stored.Find("note")->as_string(), "n");  // the conflicts were met
    if (tc.stored) {
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(stored.Find("x509_serial")->as_string(), *r.minion->record().Cert->Serial);
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.Text().find("changed under each of 5 check-and-set writes"),
                std::string::npos)
          << r.err.Text();
      EXPECT_EQ(stored.Find("x509_serial"), nullptr);
    }
  }
}

TEST_F(MinionTest, NewCertificateIsStoredFirstAndTakenFromTheIssueAnswer) {
  Seed(kMount, {{std::string(kPath), MinionSecret(minionKey())}});
  Client& c = NewClient();
  auto m = Lookup(c);
  ASSERT_NE(m, nullptr);
  std::vector<std::string> seen;
  // Only requests to pki_prod and PATCHes are kept. FromAnswer takes the certificate and chain
  // from the issue answer, so no /cert read follows the write-back, and prod's chain of one gives
  // one issuer.
  for (const auto& r : Requests()) {
    if (r.find("pki_prod") != std::string::npos || r.starts_with("PATCH")) seen.push_back(r);
  }
  // Issued, then its key and serial written; nothing read back from the mount.
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /v1/pki_prod/issue/server",
                                            "PATCH /v1/salt/data/" + std::string(kPath)}));
  const auto& cert = *m->record().Cert;
  ASSERT_TRUE(cert.Root && cert.Issuers && cert.PFX);
  EXPECT_EQ(cert.Issuers->size(), 1u);
}

// Another server stored its certificate between this lookup's read and its write-back: this
// lookup's certificate is revoked (a refusal is logged with the serial) and the stored one is
// served.
TEST_F(MinionTest, CertificateOfTheLoserIsRevokedAndTheStoredOneServed) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "revocation refused" : "revoked");
    const Row row(*this);
    const SeededCert theirs = MakeCert(fake(), "/CN=web01.prod.example.org/OU=prod", false);
    Plant(KeyBody(theirs.key));
    Seed(kMount, {{std::string(kPath), MinionSecret(minionKey())}});
    Client& c = NewClient();
    // The interposed write stores theirs before this lookup's first PATCH, so the PATCH conflicts.
    // The reread finds a filled serial and key that differ from the one replaced, which is none,
    // so storeCert answers kTheirs. getCert then revokes its own serial and serves theirs through
    // fetchCert.
    fake().Control(
        "POST", "/_fake/vault/interpose",
        fmt::format(R"({{"path": "salt/{}", "data": {{"x509_serial": "{}", )"
                    R"("x509_key": {}}}}})",
                    kPath, theirs.serial, codec::ToJson(codec::Value(theirs.key), false)));
    // After a 403 on /revoke, revokeCert only logs the refusal with the serial and returns. The
    // lookup still succeeds, and nothing is revoked.
    if (refused) {
      fake().Control("POST", "/_fake/vault/write_faults",
                     R"([{"method": "POST", "path": "/revoke$", "status": 403}])");
    }
    // Log lines are counted from here, so only this case's lines are searched for the refusal.
    const std::size_t before = sink_->Lines().size();
    auto m = Lookup(c);
    ASSERT_NE(m, nullptr);
    const auto& cert = *m->record().Cert;
    EXPECT_EQ(cert.Serial, theirs.serial);
    EXPECT_EQ(cert.Key, theirs.key);
    EXPECT_EQ(cert.Cert, theirs.cert);
    const codec::Value issued = Issued(fake(), "pki_prod");
    ASSERT_EQ(issued.Find("issued")->as_array().size(), 1u);
    const std::string ours = issued.Find("issued")->as_array()[0].as_string();
    EXPECT_EQ(issued.Find("revoked")->as_array().size(), refused ? 0u : 1u);
    const codec::Value stored = Stored(kMount, kPath);
    EXPECT_EQ(stored.Find("x509_serial")->as_string(), theirs.serial);
    bool logged = false;
    const auto lines = sink_->Lines();
    for (std::size_t i = before; i < lines.size(); ++i) {
      logged |= lines[i].find("refused to revoke certificate '" + ours + "'") != std::string::npos;
    }
    EXPECT_EQ(logged, refused);
  }
}

// The certificate's write-back meets a fault. Whether the write happened is read back from
// Vault, never guessed: a write that happened is kept (its answer was lost), one that did not is
// written again; only a certificate that Vault does not hold is revoked, and every lookup serves
// the certificate Vault holds, never a revoked one.
TEST_F(MinionTest, CertificateWriteBackWithoutAnAnswerIsReadBackBeforeAnythingIsRevoked) {
  struct Case {
    std::string name;
    std::string lost;    // lost_answers of the fake
    std::string faults;  // write_faults of the fake
    bool firstFails;     // the first lookup fails (its certificate could not be stored)
    std::size_t wantIssued, wantRevoked;
  };
  const std::string patch = R"("method": "PATCH", "path": "salt/data/minion/")";
  // In the 502 and reset cases the PATCH lands but its answer is lost. storeCert rereads, finds
  // its own serial and counts the write as done: one certificate and no revocation. A single 500
  // leads to a reread that shows nothing stored and a second PATCH that lands. If every PATCH is
  // refused, storeCert gives kNotStored and the first lookup revokes and fails; the second issues
  // anew, so two are issued and one is revoked.
  const std::vector<Case> cases = {
      {"written, then the proxy answers 502", fmt::format(R"([{{{}, "mode": "502"}}])", patch),
       "[]", false, 1, 0},
      {"written, then the connection is reset", fmt::format(R"([{{{}, "mode": "reset"}}])", patch),
       "[]", false, 1, 0},
      {"one transient 500", "[]", fmt::format(R"([{{{}, "status": 500}}])", patch), false, 1, 0},
      {"every write refused", "[]", fmt::format(R"([{{{}, "status": 500, "count": -1}}])", patch),
       true, 2, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Row row(*this);
    Seed(kMount, {{std::string(kPath), MinionSecret(minionKey())}});
    Client& c = NewClient();
    fake().Control("POST", "/_fake/vault/lost_answers", tc.lost);
    fake().Control("POST", "/_fake/vault/write_faults", tc.faults);
    MinionResult first = c.GetMinion(kID);
    if (first.minion) PlantMinion(*first.minion);
    EXPECT_EQ(static_cast<bool>(first.err), tc.firstFails) << first.err.Text();
    // The fault was met.
    const std::size_t patches = CountRequests("PATCH /v1/salt/data/" + std::string(kPath));
    // Lost answers are confirmed through the met list. For write faults, the reread and a further
    // PATCH show up as two or more PATCHes.
    if (tc.lost != "[]") {
      EXPECT_EQ(
          Json(fake().Control("GET", "/_fake/vault/lost_answers")).Find("met")->as_array().size(),
          1u);
    } else {
      EXPECT_GE(patches, 2u);
    }

    fake().Control("POST", "/_fake/vault/write_faults", "[]");
    MinionResult second = c.GetMinion(kID);
    ASSERT_FALSE(second.err) << second.err.Text();
    PlantMinion(*second.minion);
    const codec::Value issued = Issued(fake(), "pki_prod");
    EXPECT_EQ(issued.Find("issued")->as_array().size(), tc.wantIssued);
    const auto& revoked = issued.Find("revoked")->as_array();
    EXPECT_EQ(revoked.size(), tc.wantRevoked);
    const codec::Value stored = Stored(kMount, kPath);
    // Every lookup that succeeded serves what Vault stores, and never a revoked serial.
    for (const MinionResult* r : {&first, &second}) {
      if (r->err) continue;
      const auto& cert = *r->minion->record().Cert;
      EXPECT_EQ(stored.Find("x509_serial")->as_string(), *cert.Serial);
      EXPECT_EQ(stored.Find("x509_key")->as_string(), *cert.Key);
      for (const auto& serial : revoked) EXPECT_NE(serial.as_string(), *cert.Serial);
    }
  }
}

// `vault kv delete` of a secret the source keeps (an operator's way to have it made again): the
// deleted latest version reads as not found, and the secret is written anew over it, naming the
// current version; the lookup serves what Vault then holds, with a warning naming the minion.
TEST_F(MinionTest, SoftDeletedSecretIsMadeAgainOverItsCurrentVersion) {
  struct Case {
    std::string name;
    std::string mount, path;  // the secret deleted
    std::string key;          // the value made again
    std::function<std::optional<std::string>(const Minion&)> served;
  };
  const std::string monMinion = "monitoring/prod/" + std::string(kID);
  // For monitoring secrets, monPassword's read fails as not found, and CasToRecreate gives a cas
  // above zero. That is the case that logs the warning and writes over the deleted version. In the
  // first case it is the minion's own secret that reads as absent, and the root password is served
  // from what is written again.
  const std::vector<Case> cases = {
      {"the minion's secret", std::string(kMount), std::string(kPath), "root_password",
       [](const Minion& m) { return m.RootPassword; }},
      {"the realm's monitoring password", "shared_services", "monitoring/prod", "nsca_ng_psk",
       [](const Minion& m) { return m.MonRealmPassword; }},
      {"the minion's monitoring password", "shared_services", monMinion, "nsca_ng_psk",
       [](const Minion& m) { return m.MonPassword; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Row row(*this);
    Seed(kMount, {{std::string(kPath), MinionSecret(minionKey())}});
    Seed("shared_services", {{"monitoring/prod", R"({"nsca_ng_psk": "old-realm-psk"})"},
                             {monMinion, R"({"nsca_ng_psk": "old-minion-psk"})"}});
    Plant("old-realm-psk");
    Plant("old-minion-psk");
    fake().Control("POST", "/_fake/vault/kv_delete",
                   fmt::format(R"({{"mount": "{}", "path": "{}"}})", tc.mount, tc.path));
    Client& c = NewClient();
    const std::size_t before = sink_->Lines().size();
    MinionResult r = c.GetCreateMinion(kID);
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_NE(r.minion, nullptr);
    PlantMinion(*r.minion);
    // Written as a new version over the deleted one (cas = the current version, 1).
    codec::Value record =
        Json(fake().Control("GET", fmt::format("/_fake/vault/kv/{}/{}", tc.mount, tc.path)));
    EXPECT_GE(std::stoi(record.Find("current")->as_number().text), 2);
    const std::optional<std::string> served = tc.served(r.minion->record());
    ASSERT_TRUE(served);
    EXPECT_EQ(Stored(tc.mount, tc.path).Find(tc.key)->as_string(), *served);
    bool warned = false;
    const auto lines = sink_->Lines();
    for (std::size_t i = before; i < lines.size(); ++i) {
      warned |= lines[i].find(std::string(kID)) != std::string::npos &&
                lines[i].find("deleted") != std::string::npos;
    }
    EXPECT_TRUE(warned);

    // The next lookup reads what was made again and makes nothing.
    fake().Reset();
    MinionResult again = c.GetCreateMinion(kID);
    ASSERT_FALSE(again.err) << again.err.Text();
    PlantMinion(*again.minion);
    EXPECT_EQ(tc.served(again.minion->record()), served);
    // Only GET and LIST may appear, because the value made again is found at the first read.
    for (const auto& req : Requests()) {
      EXPECT_TRUE(req.starts_with("GET ") || req.starts_with("LIST ")) << req;
    }
  }
}

// A realm made after the shared realm listing was read (another server created its first
// minion): a new minion of that realm is created in it, not in the fallback realm, although the
// listing kept for the shared objects does not name it yet.
TEST_F(MinionTest, NewMinionOfARealmMadeSinceTheListingIsStoredInItsRealmOnly) {
  Seed(kMount, {{std::string(kPath), MinionSecret(minionKey())}});
  Client& c = NewClient([](Client& s) {
    // The client shares an answer cache kept for ten minutes, so the realm listing from the first
    // lookup, naming only prod, keeps being served.
    s.App.ShareAnswers(std::make_shared<http::AnswerCache>(std::chrono::minutes(10)));
  });
  ASSERT_NE(Lookup(c), nullptr);  // the listing (prod only) is now kept
  // dev gets its first minion only after the listing was kept, so the listing still being served
  // does not name dev.
  Seed(kMount, {{"minion/dev/first.dev.example.org", MinionSecret(minionKey())}});

  const std::string id = "web02.dev.example.org";
  MinionResult r = c.GetCreateMinion(id);
  ASSERT_FALSE(r.err) << r.err.Text();
  PlantMinion(*r.minion);
  // The new minion must land in dev, and nothing may be written under the fallback realm.
  EXPECT_EQ(r.minion->realm(), "dev");
  EXPECT_FALSE(Stored(kMount, "minion/dev/" + id).is_null());
  EXPECT_TRUE(Stored(kMount, "minion/fallback/" + id).is_null());
  EXPECT_EQ(Stored(kMount, "minion/dev/" + id).Find("root_password")->as_string(),
            *r.minion->record().RootPassword);
}

// A realm whose PKI mount or role is missing, and one the Vault policy has no blocks for (the
// first two reach paths outside the shipped policy on purpose, so it is lifted for them).
TEST_F(MinionTest, MissingPkiMountOrRoleIsNamedInTheError) {
  struct Case {
    std::string realm;
    bool policy;
    std::string want;
  };
  // pki_qa exists with the role client only, so issuing under server is refused as an unknown
  // role.
  fake().Control("POST", "/_fake/vault/pki", R"({"mount": "pki_qa", "roles": ["client"]})");
  // PkiRequestError words each case. A 404 names the missing mount pki_lab. A 400 with "unknown
  // role" names mount pki_qa and role server. Any other failure, such as the policy's 403 on
  // pki_lab, keeps Vault's own error text after mount and role.
  for (const Case& tc : {Case{"lab", false, R"(no PKI mount "pki_lab")"},
                         Case{"qa", false, R"(the PKI mount "pki_qa" has no role "server")"},
                         Case{"lab", true, "/v1/pki_lab/issue/server: 403 Forbidden"}}) {
    SCOPED_TRACE(tc.realm + (tc.policy ? " under the policy" : ""));
    const Row row(*this);
    if (!tc.policy) AllowAll();
    const std::string id = "web01." + tc.realm + ".example.org";
    Seed(kMount, {{"minion/" + tc.realm + "/" + id, MinionSecret(minionKey())}});
    Client& c = NewClient();
    MinionResult r = c.GetMinion(id);
    if (r.minion) PlantMinion(*r.minion);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Text().find(tc.want), std::string::npos) << r.err.Text();
  }
}

}  // namespace
}  // namespace varnhold::vault
