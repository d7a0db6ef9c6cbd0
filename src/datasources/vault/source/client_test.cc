// The source client against a fake Vault: realms, PKI roles, lookups and searches, settings.
#include <gtest/gtest.h>

#include "codec/json.h"
#include "datasources/vault/source/source_fixture.h"
#include "errs/errs.h"

namespace varnhold::vault {
namespace {

using testing::MinionSecret;

// Each test client reads a store in which SetUp has planted "seeded-root-pw" and the key body; the
// create test later finds that value as the record's root password.
class ClientTest : public testing::VaultSourceTest {
 protected:
  void SetUp() override {
    VaultSourceTest::SetUp();
    Plant("seeded-root-pw");
    Plant(KeyBody(minionKey()));
  }
  // Every seeded path gets the same MinionSecret built from minionKey(), so all seeded minions
  // share one key and differ only in their path.
  void SeedMinions(const std::vector<std::string>& paths) {
    std::vector<std::pair<std::string, std::string>> s;
    for (const auto& p : paths) s.emplace_back(p, MinionSecret(minionKey()));
    Seed(kMount, s);
  }
};

// The seeded realms are prod, dev, Caps and a.b. Worked case: with suffix "example.org",
// "web01.prodexample.org" loses "example.org" to give "web01.prod", whose labels after the first
// give "prod", so the suffix is stripped without a dot boundary. "web01.caps.example.org" falls
// back although "Caps" is seeded, while padded, upper-case IDs are trimmed and lowered before
// matching.
TEST_F(ClientTest, RealmFromMinionID) {
  SeedMinions({"minion/prod/x", "minion/dev/y", "minion/Caps/z", "minion/a.b/w"});
  struct Case {
    std::string suffix, id, realm;
    bool found;
    std::string warning;  // part of the warning logged; empty: none
  };
  const std::vector<Case> cases = {
      {"example.org", "web01.prod.example.org", "prod", true, ""},
      {"example.org", "  WEB01.Prod.Example.ORG ", "prod", true, ""},
      {"example.org", "web01.prod.example.org.", "fallback", false, "No valid realm"},
      {"example.org", "web01.a.b.example.org", "a.b", true, ""},
      {"example.org", "web01.example.org", "fallback", false, "does not seem to have a realm"},
      {"example.org", "example.org", "fallback", false, "does not seem to have a host label"},
      {"example.org", "web01.prod.other.net", "fallback", false, "host label"},
      // Padding is not a stripped suffix: still outside the domain.
      {"example.org", " web01.prod.other.net ", "fallback", false, "host label"},
      {"example.org", "web01.prodexample.org", "prod", true, ""},
      {".example.org", "web01.prod.example.org", "prod", true, ""},
      {"example.org", "web01.test.example.org", "fallback", false, "No valid realm"},
      {"example.org", "web01.caps.example.org", "fallback", false, "No valid realm"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.suffix + " " + tc.id);
    // A fresh client per case, so each case's DomainSuffix stands alone.
    Client& c = NewClient([&](Client& s) { s.DomainSuffix = tc.suffix; });
    // Only lines logged after this mark are searched, so a warning from an earlier case cannot
    // satisfy this one.
    const std::size_t before = sink_->Lines().size();
    vaultapp::RealmResult r = c.GetRealmFromFqdn(tc.id);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.realm, tc.realm);
    EXPECT_EQ(r.found, tc.found);
    if (!tc.warning.empty()) {
      bool seen = false;
      const auto lines = sink_->Lines();
      for (std::size_t i = before; i < lines.size(); ++i) {
        seen |= lines[i].find(tc.warning) != std::string::npos;
      }
      EXPECT_TRUE(seen);
    }
  }
}

// Only the metadata listing below minion fails: the realm candidate is still worked out from the
// ID and returned beside the error, yet GetMinion gives no record.
TEST_F(ClientTest, RealmListingFailureGivesTheCandidateWithTheError) {
  SeedMinions({"minion/prod/x"});
  Client& c = NewClient();
  fake().Config(R"({"fail_status": 503, "fail_count": -1, "fail_path": "metadata/minion"})");
  vaultapp::RealmResult r = c.GetRealmFromFqdn("web01.prod.example.org");
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.realm, "prod");
  EXPECT_FALSE(c.GetMinion("web01.prod.example.org").minion);
}

// "minion/dev/sub/d" is a nested folder, not a minion of dev, so dev lists only "c". getMinionList
// follows realm listing order, dev before prod, giving c, a, b.
TEST_F(ClientTest, MinionListsAndPkiRoles) {
  SeedMinions({"minion/prod/a", "minion/prod/b", "minion/dev/c", "minion/dev/sub/d"});
  Client& c = NewClient();
  EXPECT_EQ(c.GetRealms().value(), (std::vector<std::string>{"dev", "prod"}));
  EXPECT_EQ(c.getMinionsInRealm("dev").value(), std::vector<std::string>{"c"});
  EXPECT_EQ(c.getMinionList().value(), (std::vector<std::string>{"c", "a", "b"}));

  // Realms asked for keep their spelling as keys ("Prod"), and a realm without a PKI mount
  // ("nowhere") still appears, with an empty role list.
  auto roles = c.GetPkiRealmRoles({"Prod", "nowhere"});
  ASSERT_TRUE(roles);
  EXPECT_EQ(*roles, (PkiRealmRoles{{"Prod", {"server", "web"}}, {"nowhere", {}}}));
  auto all = c.GetPkiRealmRoles();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (PkiRealmRoles{{"dev", {"server"}}, {"prod", {"server", "web"}}}));
}

// Without minions the listing is empty rather than an error, the realm falls back without error
// and a glob over everything finds nothing.
TEST_F(ClientTest, EmptyStoreHasNoRealmsAndNoMinions) {
  Client& c = NewClient();
  EXPECT_EQ(c.GetRealms().value(), std::vector<std::string>{});
  EXPECT_EQ(c.getMinionList().value(), std::vector<std::string>{});
  vaultapp::RealmResult realm = c.GetRealmFromFqdn("web01.prod.example.org");
  EXPECT_FALSE(realm.err);
  EXPECT_EQ(realm.realm, "fallback");
  MinionsResult found = c.GetMinionsGlob("*");
  EXPECT_FALSE(found.err);
  EXPECT_TRUE(found.minions.empty());
}

// The ID's capitals stay in the secret path, so a lower-case spelling of the same ID reaches no
// secret and fails with ErrNoVault.
TEST_F(ClientTest, LookupKeepsCapitalsOfTheIDInThePath) {
  SeedMinions({"minion/prod/Web01.Prod.example.org"});
  Client& c = NewClient();
  MinionResult r = c.GetMinion("Web01.Prod.example.org");
  ASSERT_FALSE(r.err) << r.err.Text();
  PlantMinion(*r.minion);
  EXPECT_EQ(r.minion->secretPath(), "minion/prod/Web01.Prod.example.org");
  EXPECT_EQ(c.GetMinion("web01.prod.example.org").err, errs::ErrNoVault);
}

// CreateMinion over an existing secret answers with neither record nor error; GetCreateMinion then
// reads the stored secret instead of filling a new one.
TEST_F(ClientTest, CreateMinionOfAnExistingOneGivesNothingAndGetCreateGivesIt) {
  SeedMinions({"minion/prod/web01.prod.example.org"});
  Client& c = NewClient();
  MinionResult created = CreateMinion("web01.prod.example.org", c);
  EXPECT_FALSE(created.err);
  EXPECT_EQ(created.minion, nullptr);
  MinionResult got = c.GetCreateMinion("web01.prod.example.org");
  ASSERT_FALSE(got.err) << got.err.Text();
  ASSERT_NE(got.minion, nullptr);
  PlantMinion(*got.minion);
  EXPECT_EQ(got.minion->record().RootPassword, "seeded-root-pw");
}

// The fake is reset before each ID, so an empty request log proves the ID check runs before
// anything is sent.
TEST_F(ClientTest, HostileMinionIDsAreRefusedBeforeAnyRequest) {
  Client& c = NewClient();
  for (const std::string id : {"../prod/db1", "a/b", "..", ""}) {
    SCOPED_TRACE(id);
    fake().Reset();
    EXPECT_TRUE(c.GetCreateMinion(id).err);
    EXPECT_TRUE(Requests().empty());
  }
}

// Results follow realm listing order, so "web*" gives the dev minion before the prod one.
// Malformed patterns ("web[", "(") fail without sending any request.
TEST_F(ClientTest, Searches) {
  SeedMinions({"minion/prod/web01.prod.example.org", "minion/prod/db01.prod.example.org",
               "minion/dev/web02.dev.example.org"});
  Client& c = NewClient();
  struct Case {
    bool regex;
    std::string pattern;
    std::vector<std::string> want;  // IDs in order
    bool wantError;
  };
  const std::vector<Case> cases = {
      {false, "web*", {"web02.dev.example.org", "web01.prod.example.org"}, false},
      {false, "*.prod.*", {"db01.prod.example.org", "web01.prod.example.org"}, false},
      {false, "nothing*", {}, false},
      {false, "web[", {}, true},
      {true, "prod", {"db01.prod.example.org", "web01.prod.example.org"}, false},
      {true, "^web0[12]\\.", {"web02.dev.example.org", "web01.prod.example.org"}, false},
      {true, "(", {}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.pattern);
    fake().Reset();
    MinionsResult r = tc.regex ? c.GetMinionsRegex(tc.pattern) : c.GetMinionsGlob(tc.pattern);
    EXPECT_EQ(static_cast<bool>(r.err), tc.wantError);
    std::vector<std::string> ids;
    for (const auto& m : r.minions) {
      ASSERT_NE(m, nullptr);
      PlantMinion(*m);
      ids.push_back(m->record().ID);
    }
    EXPECT_EQ(ids, tc.want);
    if (tc.wantError) {
      EXPECT_TRUE(Requests().empty());
    }
  }
}

// Only the secret of b fails. The result keeps one slot per matching ID: a is filled, while b and
// every slot after it stay null.
TEST_F(ClientTest, SearchStopsAtTheFirstFailedLookup) {
  SeedMinions({"minion/prod/a.prod.example.org", "minion/prod/b.prod.example.org",
               "minion/prod/c.prod.example.org"});
  Client& c = NewClient();
  fake().Config(
      R"({"fail_status": 500, "fail_count": -1, "fail_path": "data/minion/prod/b.prod"})");
  MinionsResult r = c.GetMinionsRegex("example");
  ASSERT_TRUE(r.err);
  ASSERT_EQ(r.minions.size(), 3u);
  ASSERT_NE(r.minions[0], nullptr);
  PlantMinion(*r.minions[0]);
  EXPECT_EQ(r.minions[1], nullptr);
  EXPECT_EQ(r.minions[2], nullptr);
}

// "lx" cannot be converted into password options, so Cleanup fails and the log names the raw part
// that failed.
TEST_F(ClientTest, CleanupFailsOnABadRoleSpec) {
  auto c = std::make_unique<Client>();
  c->App.BaseURL = fake().base_url();
  c->App.AppRole = vaultapp::AppRoleCreds{.RoleID = std::string(testing::kRoleID),
                                          .SecretID = std::string(testing::kSecretID)};
  c->PwSpecRaw = PwSpec{{{"k", "dbserver:lx"}}};
  c->AddLogger({&log_});
  auto st = c->Cleanup();
  ASSERT_FALSE(st);
  bool logged = false;
  for (const auto& line : sink_->Lines()) {
    logged |= line.find("converting a raw pwspec ('lx') to native") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// The embedded client's keys (base_url, approle) stand beside the source's own keys in one object;
// the doubled braces are fmt escapes.
TEST_F(ClientTest, SettingsKeysSitBesideTheEmbeddedClientKeys) {
  const std::string json = fmt::format(
      R"({{"base_url": "https://vault.example.org/", "approle": {{"role_id": "{}", "secret_id": "{}"}},)"
      R"( "mount_point": "salt", "domain_suffix": "example.org", "fallback_realm": "fb",)"
      R"( "role_secrets": {{"db_password": "db:l20"}}, "shared_secrets": {{"web": {{"db": ["host"]}}}}}})",
      testing::kRoleID, testing::kSecretID);
  Client c;
  ASSERT_TRUE(codec::FromJson(json, c));
  EXPECT_EQ(c.App.BaseURL, "https://vault.example.org/");
  EXPECT_EQ(c.MountPoint, "salt");
  EXPECT_EQ(c.FallbackRealm, "fb");
  EXPECT_EQ(c.PwSpecRaw, (PwSpec{{{"db_password", "db:l20"}}}));
  EXPECT_EQ(c.SharedSecrets, (SharedSecrets{{{"web", {{"db", {"host"}}}}}}));
  // pfx_password is absent from the input, so the default survives decoding.
  EXPECT_EQ(c.PfxPassword, defPfxPassword);
  // Encoding back keeps both kinds of key at the top level.
  auto back = codec::ParseJson(codec::ToJson(c, false));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Find("mount_point")->as_string(), "salt");
  EXPECT_NE(back->Find("base_url"), nullptr);
}

}  // namespace
}  // namespace varnhold::vault
