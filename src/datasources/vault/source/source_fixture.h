// Test fixture of the Vault source: one fake Vault per test binary (cleared before each test),
// a source client logged in to it, and a log capture that every test's tear-down searches for
// the secrets the test planted or received. The fake Vault enforces the Vault policy the package
// ships, so the source's requests are checked against it; a test that reaches paths outside it
// on purpose (realms the policy does not name) lifts it with AllowAll().
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "datasources/vault/source/client.h"
#include "datasources/vault/source/minion.h"
#include "fakes/http_fake.h"
#include "platform/capture_sink.h"
#include "platform/logger.h"

namespace varnhold::vault::testing {

inline constexpr std::string_view kRoleID = "5a1e0c0e-6b1f-4a57-9b1c-3f0c2d7e8a11";
inline constexpr std::string_view kSecretID = "9f8e7d6c-5b4a-4321-8fed-cba987654321";

using platform::CaptureSink;

class VaultSourceTest : public ::testing::Test {
 protected:
  // The key/value mount the shipped policy names.
  static constexpr std::string_view kMount = "salt";

  // Started by the first test, not in SetUpTestSuite, so that a fake that does not start fails
  // that test (a failed suite set-up would read as skipped tests).
  static void StartFake() {
    auto fake = std::make_unique<fakes::HttpFake>(
        "fake_vault.py", std::vector<std::string>{
                             "--policy", std::string(VH_SOURCE_DIR) + "/packaging/vault-policy.hcl",
                             "--kv-mounts", "salt,shared_services"});
    fake->Control("POST", "/_fake/vault/pki",
                  R"({"mount": "pki_prod", "roles": ["server", "web"]})");
    fake->Control("POST", "/_fake/vault/pki",
                  R"({"mount": "pki_dev", "roles": ["server"], "intermediate": true})");
    // One RSA key for the seeded minions, so that most tests skip a 4096-bit generation.
    auto pair = NewMinionKeypair(2048);
    if (!pair) throw std::runtime_error(pair.error().Text());
    minionKey_ = new std::string(pair->Private.Text);
    fake_ = fake.release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
    delete minionKey_;
    minionKey_ = nullptr;
  }

  void SetUp() override {
    if (fake_ == nullptr) StartFake();
    ClearFake();
    auto sink = std::make_unique<CaptureSink>();
    sink_ = sink.get();
    ASSERT_TRUE(log_.AddSink("capture", std::unique_ptr<platform::Sink>(std::move(sink))));
    Plant(std::string(kSecretID));
  }
  void TearDown() override { ExpectNoSecretLogged(); }

  // One row of a table: it starts on a fresh fake Vault as a test does and, when it ends however
  // it ends, has the log searched for the secrets planted so far as a test has.
  class Row {
   public:
    explicit Row(VaultSourceTest& test) : test_(test) { test_.ClearFake(); }
    ~Row() { test_.ExpectNoSecretLogged(); }
    Row(const Row&) = delete;
    Row& operator=(const Row&) = delete;

   private:
    VaultSourceTest& test_;
  };

  // Empty stores, default settings, no faults, an empty request log; the credentials admitted.
  static void ClearFake() {
    fake().Control("POST", "/_fake/vault/clear");
    fake().Reset();
    fake().Control("POST", "/_fake/vault/approle",
                   fmt::format(R"({{"role_id": "{}", "secret_id": "{}"}})", kRoleID, kSecretID));
  }
  void ExpectNoSecretLogged() {
    if (sink_ == nullptr) return;  // the set-up failed, and says why
    if (client_) {
      if (auto api = client_->App.Handler()) Plant(api->Token());
    }
    for (const auto& line : sink_->Lines()) {
      for (const auto& secret : planted_) {
        EXPECT_EQ(line.find(secret), std::string::npos)
            << "a secret appears in the log entry: " << line;
      }
    }
  }

  static fakes::HttpFake& fake() { return *fake_; }
  // Until the next SetUp, the fake Vault answers every request its policy would refuse.
  static void AllowAll() {
    fake().Control("POST", "/_fake/vault/settings", R"({"policy_off": true})");
  }
  static const std::string& minionKey() { return *minionKey_; }

  // A source client logged in to the fake; `edit` may change the settings first.
  Client& NewClient(const std::function<void(Client&)>& edit = {}) {
    client_ = std::make_unique<Client>();
    Client& c = *client_;
    c.App.BaseURL = fake().base_url();
    c.App.AppRole =
        vaultapp::AppRoleCreds{.RoleID = std::string(kRoleID), .SecretID = std::string(kSecretID)};
    c.MountPoint = std::string(kMount);
    c.DomainSuffix = "example.org";
    c.FallbackRealm = "fallback";
    if (edit) edit(c);
    c.AddLogger({&log_});
    auto cleaned = c.Cleanup();
    EXPECT_TRUE(cleaned) << cleaned.error().Text();
    auto set = c.Setup();
    EXPECT_TRUE(set) << set.error().Text();
    return c;
  }

  // Secrets on a key/value mount, each given as a JSON object.
  void Seed(std::string_view mount, const std::vector<std::pair<std::string, std::string>>& s) {
    std::string body = fmt::format(R"({{"mount": "{}", "secrets": {{)", mount);
    for (std::size_t i = 0; i < s.size(); ++i) {
      body += fmt::format(R"({}"{}": {})", i ? ", " : "", s[i].first, s[i].second);
    }
    body += "}}";
    fake().Control("POST", "/_fake/vault/seed", body);
  }

  // The current data of a stored secret; null when there is none.
  codec::Value Stored(std::string_view mount, std::string_view path) {
    // Only "no such secret" reads as null: a failing fake must not pass for an empty store.
    const std::optional<std::string> text =
        fake().ControlIfFound("GET", fmt::format("/_fake/vault/kv/{}/{}", mount, path));
    if (!text) return codec::Value();
    auto v = codec::ParseJson(*text);
    if (!v) throw std::runtime_error("the fake's record of a secret is not JSON: " + *text);
    return *v->Find("versions")->as_array().back().Find("data");
  }

  // Requests the fake saw, as "METHOD path".
  std::vector<std::string> Requests() {
    auto v = codec::ParseJson(fake().Stats());
    std::vector<std::string> out;
    for (const auto& r : v->Find("requests")->as_array()) {
      out.push_back(r.Find("method")->as_string() + " " + r.Find("path")->as_string());
    }
    return out;
  }
  std::size_t CountRequests(std::string_view method_and_path) {
    std::size_t n = 0;
    for (const auto& r : Requests()) n += r == method_and_path ? 1u : 0u;
    return n;
  }

  // A text that must never appear in a log entry.
  void Plant(std::string secret) {
    if (!secret.empty()) planted_.push_back(std::move(secret));
  }
  // Plants every secret value a minion holds.
  void PlantMinion(const LiveMinion& m) {
    const Minion& r = m.record();
    for (const auto* s : {&r.RootPassword, &r.MonPassword, &r.MonRealmPassword}) {
      if (*s) Plant(**s);
    }
    if (r.SaltKeys && r.SaltKeys->Private) Plant(KeyBody(r.SaltKeys->Private->Text));
    if (r.Cert && r.Cert->Key) Plant(KeyBody(*r.Cert->Key));
  }
  // A line from the middle of a PEM key: enough to find it, whatever framing a log adds.
  static std::string KeyBody(const std::string& pem) {
    auto first = pem.find('\n');
    if (first == std::string::npos) return pem;
    return pem.substr(first + 1, 64u);
  }

  platform::MultiLogger log_{"test", true};
  CaptureSink* sink_ = nullptr;
  std::unique_ptr<Client> client_;
  std::vector<std::string> planted_;

 private:
  static inline fakes::HttpFake* fake_ = nullptr;
  static inline std::string* minionKey_ = nullptr;
};

// A seeded minion secret with a key pair and passwords, so that a lookup fills only the
// certificate; `extra` is appended to the JSON object.
inline std::string MinionSecret(const std::string& key, std::string_view extra = {}) {
  codec::Object o;
  o.Set("created_by_Varnhold", "2024-01-31 13:45:00 +0000 UTC");
  o.Set("root_password", "seeded-root-pw");
  o.Set("minion_key", key);
  std::string json = codec::ToJson(o, false);
  if (!extra.empty()) {
    json.pop_back();
    json += fmt::format(", {}}}", extra);
  }
  return json;
}

}  // namespace varnhold::vault::testing
