#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "vaultapp/client.h"
#include "vaultapp/test_support.h"

namespace varnhold::vaultapp {
namespace {

using testing::Json;
using testing::Obj;
using testing::VaultTest;

class VaultappSecretsTest : public VaultTest {};

using Names = std::optional<std::vector<std::string>>;

TEST_F(VaultappSecretsTest, ListSplitsSecretsAndFolders) {
  ASSERT_OK(vc_.Setup());
  fake_->Control("POST", "/_fake/vault/logical", R"({
    "m/mixed": {"keys": ["a", "b/", "c//"]},
    "m/files": {"keys": ["x", "y"]},
    "m/empty": {"keys": []},
    "m/odd": {"keys": ["x", 3]}
  })");
  struct Case {
    const char* path;
    Names secrets;
    Names folders;
  };
  for (const Case& c : std::vector<Case>{
           {"mixed", std::vector<std::string>{"a"}, std::vector<std::string>{"b", "c/"}},
           {"/files", std::vector<std::string>{"x", "y"}, std::nullopt},
           {"empty", std::nullopt, std::nullopt},
           {"odd", std::nullopt, std::nullopt},
       }) {
    auto got = vc_.List("m", c.path);
    ASSERT_OK(got) << c.path;
    EXPECT_EQ(got->secretNames, c.secrets) << c.path;
    EXPECT_EQ(got->subdirNames, c.folders) << c.path;
  }
  auto missing = vc_.List("m", "nothing/here");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error() == ErrNoPath);
}

TEST_F(VaultappSecretsTest, RawPathsDropLeadingSlashesAndRefuseDotSegments) {
  ASSERT_OK(vc_.Setup());
  fake_->Control("POST", "/_fake/vault/logical", R"({"m/x": {"k": "v"}})");
  fake_->Reset();
  auto got = vc_.Read("m", "///x");
  ASSERT_OK(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->Data.Find("k")->as_string(), "v");
  EXPECT_EQ(Requests(), std::vector<std::string>{"GET /v1/m/x"});

  auto none = vc_.Read("m", "absent");
  ASSERT_OK(none);
  EXPECT_FALSE(*none);

  fake_->Reset();
  for (const char* path : {"a/../../sys/seal", "./x", "a/\nb"}) {
    auto bad = vc_.Read("m", path);
    ASSERT_FALSE(bad) << path;
    EXPECT_TRUE(bad.error() == ErrBadPath) << path;
    EXPECT_FALSE(vc_.GetSecret("secret", path)) << path;
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(VaultappSecretsTest, WriteSendsDataAndReturnsTheAnswer) {
  ASSERT_OK(vc_.Setup());
  auto issued = vc_.Write("pki", "issue/server", Obj(R"({"common_name": "web01.example.org"})"));
  ASSERT_OK(issued);
  ASSERT_TRUE(*issued);
  for (const char* key : {"certificate", "private_key", "serial_number"}) {
    EXPECT_TRUE((*issued)->Data.Find(key)) << key;
  }
  auto refused = vc_.Write("pki", "issue/nobody", Obj(R"({"common_name": "x"})"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("unknown role: nobody"), std::string::npos);
}

// What the PKI and key/value routes answer to the forms and refusals a client may meet.
TEST_F(VaultappSecretsTest, PkiAndKvWritesAnswerAsVaultDoes) {
  ASSERT_OK(vc_.Setup());
  fake_->Control("POST", "/_fake/vault/pki", R"({"mount": "pki_strict", "roles": {"server":
      {"allowed_domains": ["example.org"], "allow_subdomains": true, "allow_ip_sans": false}}})");
  struct Case {
    const char* name;
    const char* mount;
    const char* path;
    const char* body;
    int status;       // 0: success
    const char* key;  // success: the start of "private_key"; failure: in the error
  };
  for (const Case& c : std::vector<Case>{
           {"PEM, PKCS#1 key", "pki", "issue/server", R"({"common_name": "a.example.org"})", 0,
            "-----BEGIN RSA PRIVATE KEY-----"},
           {"PEM, PKCS#8 key", "pki", "issue/server",
            R"({"common_name": "a.example.org", "private_key_format": "pkcs8"})", 0,
            "-----BEGIN PRIVATE KEY-----"},
           {"DER", "pki", "issue/server", R"({"common_name": "a.example.org", "format": "der"})", 0,
            "MII"},
           {"name outside the role", "pki_strict", "issue/server", R"({"common_name": "a.com"})",
            400, "common name a.com not allowed by this role"},
           {"IP address the role refuses", "pki_strict", "issue/server",
            R"({"common_name": "a.example.org", "ip_sans": "192.0.2.1"})", 400,
            "IP Subject Alternative Names are not allowed"},
           {"unknown PKI mount", "pki_none", "issue/server", R"({"common_name": "a.example.org"})",
            404, "no handler for route"},
           {"key/value path without data/", "secret", "x/y", R"({"k": "v"})", 404,
            "no handler for route"},
           {"key/value mount never enabled", "kv_none", "data/x", R"({"data": {"k": "v"}})", 404,
            "no handler for route"},
       }) {
    auto got = vc_.Write(c.mount, c.path, Obj(c.body));
    if (c.status == 0) {
      ASSERT_OK(got) << c.name;
      ASSERT_TRUE(*got) << c.name;
      EXPECT_TRUE((*got)->Data.Find("private_key")->as_string().starts_with(c.key)) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(ResponseStatus(got.error()), c.status) << c.name;
    EXPECT_NE(got.error().Text().find(c.key), std::string::npos) << got.error().Text();
  }
  EXPECT_FALSE(vc_.Read("secret", "x/y").value_or(std::nullopt).has_value());
}

TEST_F(VaultappSecretsTest, GetSecretRunsSetupAndMapsNotFound) {
  Seed("secret", R"({"minion/prod/web01": {"root_password": "pw"}})");
  auto map = vc_.GetSecretMap("secret", "minion/prod/web01");  // no Setup before
  ASSERT_OK(map);
  EXPECT_EQ(map->Find("root_password")->as_string(), "pw");
  auto missing = vc_.GetSecret("secret", "minion/prod/web02");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error() == ErrNoSecret);

  // The handle's own not-found error: its kind, not its text, tells it.
  auto raw = vc_.GetMountKvV2("secret").Get("minion/prod/web02");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Text(), "secret not found: at secret/data/minion/prod/web02");
  EXPECT_TRUE(isNotFoundErr(raw.error()));
  EXPECT_TRUE(isNotFoundErr(Error::Wrap(raw.error(), "reading: " + raw.error().Text())));
  EXPECT_EQ(CasToRecreate(raw.error()), 0);
  EXPECT_FALSE(isNotFoundErr(Error::New("secret not found: at x")));
  EXPECT_FALSE(isNotFoundErr(Error::New("no secret found at x")));

  // A deleted latest version is not found either, and names the version to write over.
  fake_->Control("POST", "/_fake/vault/kv_delete",
                 R"({"mount": "secret", "path": "minion/prod/web01"})");
  auto deleted = vc_.GetMountKvV2("secret").Get("minion/prod/web01");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(isNotFoundErr(deleted.error()));
  EXPECT_EQ(CasToRecreate(deleted.error()), 1);
  EXPECT_TRUE(vc_.GetSecret("secret", "minion/prod/web01").error() == ErrNoSecret);
}

TEST_F(VaultappSecretsTest, KvHandleVersionsCasAndPatch) {
  ASSERT_OK(vc_.Setup());
  KvV2 kv = vc_.GetMountKvV2("secret");
  ASSERT_OK(kv.Put("app", Obj(R"({"a": 1, "b": 2})"), 0));
  auto conflict = kv.Put("app", Obj(R"({"a": 9})"), 0);  // create-only, but it exists
  ASSERT_FALSE(conflict);
  EXPECT_NE(conflict.error().Text().find("check-and-set"), std::string::npos);
  ASSERT_OK(kv.Patch("app", Obj(R"({"b": null, "c": 3})")));
  auto latest = kv.Get("app");
  ASSERT_OK(latest);
  EXPECT_EQ(latest->Data, Obj(R"({"a": 1, "c": 3})"));
  EXPECT_EQ(latest->VersionMetadata.Version, 2);
  auto first = kv.Get("app", 1);
  ASSERT_OK(first);
  EXPECT_EQ(first->Data, Obj(R"({"a": 1, "b": 2})"));
  auto patch_missing = kv.Patch("nothing", Obj(R"({"x": 1})"));
  EXPECT_FALSE(patch_missing);

  Seed("secret", R"({"tree/a": {}, "tree/b/c": {}})");
  auto keys = kv.ListMetadata("tree");
  ASSERT_OK(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"a", "b/"}));
  auto none = kv.ListMetadata("no/such/folder");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(VaultappSecretsTest, UpdatesCreateThenPatch) {
  ASSERT_OK(vc_.Setup());
  struct Case {
    const char* name;
    std::function<Status(const Client&, const char*)> update;
    const char* seeded;     // nullptr: the secret does not exist yet
    const char* want;       // data of the latest version
    std::int64_t versions;  // versions afterwards
  };
  const std::vector<Case> cases = {
      {"one key, new secret",
       [](const Client& c, const char* p) { return c.UpdateSecret("secret", p, "k", "v"); },
       nullptr, R"({"k": "v"})", 2},
      {"one key, existing secret",
       [](const Client& c, const char* p) { return c.UpdateSecret("secret", p, "k", "v"); },
       R"({"other": "kept"})", R"({"k": "v", "other": "kept"})", 2},
      {"map, new secret",
       [](const Client& c, const char* p) {
         return c.UpdateSecretMap("secret", p, Obj(R"({"a": 1, "b": 2})"));
       },
       nullptr, R"({"a": 1, "b": 2})", 2},
      {"map, existing secret",
       [](const Client& c, const char* p) {
         return c.UpdateSecretMap("secret", p, Obj(R"({"a": 1})"));
       },
       R"({"a": 0, "z": 26})", R"({"a": 1, "z": 26})", 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = "upd/" + std::to_string(n++);
    if (c.seeded) Seed("secret", "{\"" + path + "\": " + c.seeded + "}");
    ASSERT_OK(c.update(vc_, path.c_str())) << c.name;
    codec::Value stored = Stored("secret", path);
    EXPECT_EQ(stored.Find("current")->as_number().text, std::to_string(c.versions)) << c.name;
    const auto& versions = stored.Find("versions")->as_array();
    EXPECT_EQ(versions.back().Find("data")->as_object(), Obj(c.want)) << c.name;
  }
  // A whole write replaces the secret.
  ASSERT_OK(vc_.WriteSecret("secret", "upd/0", Obj(R"({"only": true})")));
  EXPECT_EQ(Stored("secret", "upd/0").Find("versions")->as_array().back().Find("data")->as_object(),
            Obj(R"({"only": true})"));
}

// Another writer creates the secret between an update's read ("absent") and its write: the
// update's creation meets the check-and-set conflict, reads again and patches the secret the
// other wrote, whose keys are kept.
TEST_F(VaultappSecretsTest, UpdatesNeverReplaceASecretCreatedSinceTheirRead) {
  ASSERT_OK(vc_.Setup());
  struct Case {
    const char* name;
    std::function<Status(const std::string& path)> update;
  };
  const std::vector<Case> cases = {
      {"one key", [&](const std::string& p) { return vc_.UpdateSecret("secret", p, "k", "v"); }},
      {"map",
       [&](const std::string& p) {
         return vc_.UpdateSecretMap("secret", p, Obj(R"({"k": "v"})"));
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "race/" + std::to_string(n++);
    fake_->Reset();
    fake_->Control("POST", "/_fake/vault/interpose",
                   R"({"path": "secret/)" + path + R"(", "data": {"other": "x"}})");
    ASSERT_OK(c.update(path));
    const codec::Object latest =
        Stored("secret", path).Find("versions")->as_array().back().Find("data")->as_object();
    EXPECT_EQ(latest, Obj(R"({"k": "v", "other": "x"})"));
    // The other writer's creation came between the update's read and its first write.
    const std::vector<std::string> seen = Requests();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "GET /v1/secret/data/" + path);
    EXPECT_EQ(seen[1], "POST /v1/secret/data/" + path);
    EXPECT_EQ(Stored("secret", path).Find("versions")->as_array().front().Find("data")->as_object(),
              Obj(R"({"other": "x"})"));
  }
}

// A read that fails for another reason than "not found" is an error: it never becomes the
// create of a new secret that would replace the stored one.
TEST_F(VaultappSecretsTest, UpdatesFailOnAFailedReadAndWriteNothing) {
  ASSERT_OK(vc_.Setup());
  Seed("secret", R"({"upd/kept": {"other": "kept"}})");
  const std::vector<std::function<Status()>> updates = {
      [&] { return vc_.UpdateSecret("secret", "upd/kept", "k", "v"); },
      [&] { return vc_.UpdateSecretMap("secret", "upd/kept", Obj(R"({"k": "v"})")); },
  };
  for (const auto& update : updates) {
    fake_->Reset();
    fake_->Config(R"({"fail_status": 500, "fail_count": 1, "fail_path": "upd/kept"})");
    Status st = update();
    ASSERT_FALSE(st);
    EXPECT_EQ(ResponseStatus(st.error()), 500) << st.error().Text();
    EXPECT_EQ(Requests(), std::vector<std::string>{"GET /v1/secret/data/upd/kept"});
  }
  codec::Value stored = Stored("secret", "upd/kept");
  EXPECT_EQ(stored.Find("current")->as_number().text, "1");
  EXPECT_EQ(stored.Find("versions")->as_array().back().Find("data")->as_object(),
            Obj(R"({"other": "kept"})"));
}

TEST_F(VaultappSecretsTest, ReadRecursiveCollectsEverySecretBelowThePath) {
  Seed("kv", R"({
    "t/a": {"n": 1},
    "t/b/c": {"n": 2},
    "t/b/d/e": {"n": 3},
    "t/x": {"n": 4},
    "t/x/hidden": {"n": 5},
    "elsewhere": {"n": 6}
  })");
  auto got = vc_.ReadRecursive("kv", "t");
  ASSERT_OK(got);
  std::vector<std::string> paths;
  for (const auto& [p, s] : *got) paths.push_back(p);
  // A path that is a secret is not listed further.
  EXPECT_EQ(paths, (std::vector<std::string>{"t/a", "t/b/c", "t/b/d/e", "t/x"}));
  EXPECT_EQ(got->at("t/b/d/e").Data, Obj(R"({"n": 3})"));

  auto nothing = vc_.ReadRecursive("kv", "nowhere");
  ASSERT_OK(nothing);
  EXPECT_TRUE(nothing->empty());

  // Failed branches are collected; the others still count.
  fake_->Config(R"({"fail_status": 500, "fail_path": "/data/t/b/", "fail_count": -1})");
  auto failed = vc_.ReadRecursive("kv", "t");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("t/b/c"), std::string::npos) << failed.error().Text();
  EXPECT_NE(failed.error().Text().find("500"), std::string::npos);
  EXPECT_TRUE(log_.Contains("Received error recursing 'kv:t: "));

  std::mutex lock;
  EXPECT_TRUE(vc_.recurseList(nullptr, &lock, "kv", "t").error() == ErrNilVals);
}

TEST_F(VaultappSecretsTest, ReadRecursiveKeepsRequestsInFlightWithinTheBound) {
  std::string secrets = "{";
  for (int i = 0; i < 120; ++i) {
    if (i > 0) secrets += ",";
    secrets += "\"wide/" + std::to_string(i % 4) + "/s" + std::to_string(i) +
               "\": {\"i\": " + std::to_string(i) + "}";
  }
  Seed("kv", secrets + "}");
  vc_.MaxInFlight = 4;
  ASSERT_OK(vc_.Setup());
  fake_->Reset();
  fake_->Config(R"({"latency_ms": 20})");
  auto got = vc_.ReadRecursive("kv", "wide");
  ASSERT_OK(got);
  EXPECT_EQ(got->size(), 120u);
  auto peak = Stats().Find("peak_in_flight")->as_number().text;
  EXPECT_LE(std::stoi(peak), 4);
  EXPECT_GE(std::stoi(peak), 2);  // and the reads did run in parallel
}

// PEM of a fresh key as the fake's CA issues it (PKCS#1), and the same key as PKCS#8.
std::pair<std::string, std::string> KeyForms(const Client& vc) {
  auto issued = vc.Write("pki", "issue/server", Obj(R"({"common_name": "k.example.org"})"));
  if (!issued || !*issued) return {};
  std::string pkcs1 = (*issued)->Data.Find("private_key")->as_string();
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pkcs1.data(), -1), &BIO_free);
  PrivateKey key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return {pkcs1, std::string(data, static_cast<std::size_t>(len))};
}

TEST_F(VaultappSecretsTest, GetPrivKeyTakesPkcs1Only) {
  ASSERT_OK(vc_.Setup());
  auto [pkcs1, pkcs8] = KeyForms(vc_);
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_NE(pkcs8.find("BEGIN PRIVATE KEY"), std::string::npos);
  codec::Object data;
  data.Set("pkcs1", pkcs1);
  data.Set("pkcs8", pkcs8);
  data.Set("text", "not a key");
  data.Set("number", codec::Value::Int(3));
  ASSERT_OK(vc_.WriteSecret("secret", "keys", data));

  auto good = vc_.GetPrivKey("secret", "keys", "pkcs1");
  ASSERT_OK(good);
  EXPECT_EQ(EVP_PKEY_get_base_id(good->get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(good->get()), 2048);

  struct Case {
    const char* key;
    Error want;  // empty: the parse error
  };
  for (const Case& c : std::vector<Case>{
           {"absent", ErrNoKey}, {"text", ErrNoPem}, {"number", ErrNoPem}, {"pkcs8", {}}}) {
    auto got = vc_.GetPrivKey("secret", "keys", c.key);
    ASSERT_FALSE(got) << c.key;
    if (c.want) {
      EXPECT_TRUE(got.error() == c.want) << c.key << ": " << got.error().Text();
    } else {
      EXPECT_NE(got.error().Text().find("PKCS#8"), std::string::npos) << got.error().Text();
    }
  }
  EXPECT_TRUE(vc_.GetPrivKey("secret", "no-such-secret", "k").error() == ErrNoSecret);
  // Key material never reaches the log.
  std::string body = pkcs1.substr(40, 40);
  EXPECT_FALSE(log_.Contains(body));
}

TEST_F(VaultappSecretsTest, GetCertsBuildsTheChains) {
  ASSERT_OK(vc_.Setup());
  fake_->Control("POST", "/_fake/vault/pki", R"({"mount": "pki_int", "intermediate": true})");
  struct Case {
    const char* mount;
    std::size_t issuers;
  };
  for (const Case& c : std::vector<Case>{{"pki", 0}, {"pki_int", 1}}) {
    auto issued =
        vc_.Write(c.mount, "issue/server", Obj(R"({"common_name": "web01.example.org"})"));
    ASSERT_OK(issued);
    std::string serial = (*issued)->Data.Find("serial_number")->as_string();
    auto cert = vc_.GetCerts(serial, c.mount);
    ASSERT_OK(cert) << c.mount;
    EXPECT_EQ(cert->Cert.Subject(), "CN=web01.example.org");
    EXPECT_FALSE(cert->Serial);
    ASSERT_EQ(cert->Issuers.size(), c.issuers) << c.mount;
    EXPECT_EQ(cert->Root.Subject(), "CN=Fake Vault Root CA");
    std::vector<Certificate> trust = cert->Issuers;
    trust.push_back(cert->Root);
    EXPECT_EQ(cert->TrustChain, trust);
    std::vector<Certificate> validate = {cert->Cert};
    validate.insert(validate.end(), cert->Issuers.begin(), cert->Issuers.end());
    EXPECT_EQ(cert->ValidateChain, validate);
    validate.push_back(cert->Root);
    EXPECT_EQ(cert->FullChain, validate);
    // The serial in the hyphen form finds it too.
    std::string hyphens = serial;
    std::replace(hyphens.begin(), hyphens.end(), ':', '-');
    EXPECT_TRUE(vc_.GetCerts(hyphens, c.mount)) << c.mount;
  }
  EXPECT_TRUE(vc_.GetCerts("00:11", "pki").error() == ErrNoCert);

  // Chains that do not hold what they should.
  struct Bad {
    const char* chain;
    Error want;
  };
  for (const Bad& b : std::vector<Bad>{
           {"not pem", ErrNoRoot},
           {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", {}},
       }) {
    codec::Object body;
    body.Set("mount", "pki_bad");
    body.Set("chain", b.chain);
    fake_->Control("POST", "/_fake/vault/pki", codec::ToJson(body, false));
    auto bad_issued =
        vc_.Write("pki_bad", "issue/server", Obj(R"({"common_name": "c.example.org"})"));
    ASSERT_OK(bad_issued);
    auto got = vc_.GetCerts((*bad_issued)->Data.Find("serial_number")->as_string(), "pki_bad");
    ASSERT_FALSE(got) << b.chain;
    if (b.want) {
      EXPECT_TRUE(got.error() == b.want) << got.error().Text();
    }
  }
}

TEST_F(VaultappSecretsTest, RealmsAndTheRealmOfAHostName) {
  ASSERT_OK(vc_.Setup());
  Seed("saltstack", R"({"minion/prod/web01": {}, "minion/dev/web02": {}})");
  auto realms = vc_.GetRealms("  ");
  ASSERT_OK(realms);
  EXPECT_EQ(*realms, (std::vector<std::string>{"dev", "prod"}));
  EXPECT_TRUE(vc_.GetRealms("emptymount").error() == ErrNoRealms);

  struct Case {
    const char* fqdn;
    const char* suffix;
    std::string realm;
    bool found;
    const char* warning;  // part of the warning logged, or nullptr
  };
  for (const Case& c : std::vector<Case>{
           {"Web01.Prod.Example.org", "example.org", "prod", true, nullptr},
           {"web01.example.org", "example.org", "fallback", false, "does not seem to have a realm"},
           // Nothing stripped: the stem is as long as the name, which counts as no host label.
           {"web01.prod.other.net", "example.org", "fallback", false, "have a host label"},
           {"web01.prod.example.org", "", "fallback", false, "does not seem to have a host label"},
           // The candidate "prod.example.org" is not a realm in Vault.
           {"web01.prod.example.org.", "", "fallback", false, "No valid realm"},
       }) {
    const std::size_t before = log_.Size();
    RealmResult got = vc_.GetRealmFromFqdn(c.fqdn, c.suffix, "fallback", "saltstack");
    EXPECT_FALSE(got.err) << c.fqdn;
    EXPECT_EQ(got.realm, c.realm) << c.fqdn;
    EXPECT_EQ(got.found, c.found) << c.fqdn;
    if (c.warning) {
      EXPECT_TRUE(log_.Contains(c.warning, before)) << c.fqdn;
    }
  }
  // A store without realms is a new site, not a failure: its minions take the fallback.
  RealmResult none = vc_.GetRealmFromFqdn("a.b.example.org", "example.org", "fb", "emptymount");
  EXPECT_FALSE(none.err) << none.err.Text();
  EXPECT_EQ(none.realm, "fb");
  EXPECT_FALSE(none.found);
  fake_->Config(R"({"fail_status": 503, "fail_count": 1, "fail_path": "metadata/minion"})");
  RealmResult failed = vc_.GetRealmFromFqdn("a.b.example.org", "example.org", "fb", "saltstack",
                                            http::Sharing::kOwn);
  EXPECT_EQ(ResponseStatus(failed.err), 503);
  EXPECT_EQ(failed.realm, "b");
}

}  // namespace
}  // namespace varnhold::vaultapp
