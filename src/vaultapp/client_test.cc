#include "vaultapp/client.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <thread>

#include "codec/dump.h"
#include "codec/json.h"
#include "codec/toml_reader.h"
#include "codec/validate.h"
#include "codec/yaml.h"
#include "vaultapp/test_support.h"

namespace varnhold::vaultapp {
namespace {

using testing::Json;
using testing::VaultTest;

class VaultappClientTest : public VaultTest {
 protected:
  // Reads secret/a on eight threads at once; returns how many reads succeeded.
  int ReadSecretOnEightThreads() {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (vc_.GetSecret("secret", "a")) ++ok;
      });
    }
    for (auto& t : threads) t.join();
    return ok.load();
  }
};

TEST(VaultappCleanupTest, NormalisesBaseUrlAndAppliesDefaults) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string def = [] {
    std::string d(kDefaultBaseURL);
    while (d.ends_with('/')) d.pop_back();
    return d + "/";
  }();
  for (const Case& c : std::vector<Case>{
           {"https://vault.example.org:8200", "https://vault.example.org:8200/"},
           {"https://vault.example.org:8200///", "https://vault.example.org:8200/"},
           {"https://v.example.org/api/", "https://v.example.org/api/"},
           {"https://v.example.org/api", "https://v.example.org/api/"},
           {"", def},
       }) {
    Client vc;
    vc.AddLogger({});
    vc.BaseURL = c.in;
    vc.AppRole = AppRoleCreds{.RoleID = "r", .SecretID = "s"};
    ASSERT_OK(vc.Cleanup()) << c.in;
    EXPECT_EQ(vc.BaseURL, c.want) << c.in;
    EXPECT_EQ(vc.AppRole->Mount, "approle");
    EXPECT_EQ(vc.AppRole->RenewPeriod, 0.25);
    EXPECT_EQ(vc.MaxInFlight, 16u);
    // A second run changes nothing.
    ASSERT_OK(vc.Cleanup());
    EXPECT_EQ(vc.BaseURL, c.want);
  }
}

TEST(VaultappCleanupTest, RefusesWhatCannotBeUsed) {
  struct Case {
    std::string url;
    bool creds;
    std::string want;  // part of the error text
  };
  for (const Case& c : std::vector<Case>{
           {"https://v.example.org:82x0/", true, "invalid port"},
           {"https://v.example.org/a\nb", true, "invalid control character"},
           {"https://v.example.org/%zz", true, "invalid URL escape"},
           // The user info is left out of the text as a whole.
           {"https://user:hunter2@v.example.org:8x/", true, "parse \"https://v.example.org:8x/\""},
           {"https://v.example.org/", false, "no AppRole credentials"},
       }) {
    Client vc;
    vc.AddLogger({});
    vc.BaseURL = c.url;
    if (c.creds) vc.AppRole = AppRoleCreds{.RoleID = "r", .SecretID = "s"};
    auto st = vc.Cleanup();
    ASSERT_FALSE(st) << c.url;
    EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << st.error().Text();
    EXPECT_EQ(st.error().Text().find("hunter2"), std::string::npos);
  }
}

TEST(VaultappSettingsTest, KeysOfEveryFormat) {
  auto table = toml::parse(R"(
    BaseURL = "https://vault.example.org:8200"
    MaxInFlight = 8
    [AppRole]
    RoleID = "6a1f4f4e-2a59-4b7e-8a59-2f0b0c3b7b11"
    SecretID = "0f3e2b9a-6c1d-4e8f-9a7b-5c4d3e2f1a0b"
    RenewPeriod = 0.5
  )");
  Client vc;
  ASSERT_TRUE(codec::FromToml(table, vc));
  ASSERT_TRUE(vc.AppRole);
  EXPECT_EQ(vc.AppRole->RoleID, "6a1f4f4e-2a59-4b7e-8a59-2f0b0c3b7b11");
  EXPECT_EQ(vc.AppRole->RenewPeriod, 0.5);
  EXPECT_EQ(vc.MaxInFlight, 8u);
  EXPECT_TRUE(codec::Validate(vc));

  EXPECT_EQ(codec::ToJson(vc, false),
            R"({"base_url":"https://vault.example.org:8200","approle":{"role_id":)"
            R"("6a1f4f4e-2a59-4b7e-8a59-2f0b0c3b7b11","secret_id":)"
            R"("0f3e2b9a-6c1d-4e8f-9a7b-5c4d3e2f1a0b","renew_period":0.5},"max_in_flight":8})");
  std::string yaml = codec::ToYaml(vc);
  for (const char* key : {"Base URL:", "AppRole:", "Role ID:", "Secret ID:", "Renew Period:"}) {
    EXPECT_NE(yaml.find(key), std::string::npos) << key << " in\n" << yaml;
  }
  EXPECT_EQ(yaml.find("Auth Mountpoint"), std::string::npos);  // absent: omitted
  // Debug dumps never show the secret ID.
  EXPECT_EQ(codec::Dump(vc).find("0f3e2b9a"), std::string::npos);

  Client decoded;
  ASSERT_TRUE(codec::FromJson(
      R"({"base_url":"http://v:1/","approle":{"mount":"ar","role_id":"x","secret_id":"y"}})",
      decoded));
  EXPECT_EQ(decoded.AppRole->Mount, "ar");
  EXPECT_FALSE(decoded.AppRole->RenewPeriod);
}

TEST(VaultappSettingsTest, ValidationRules) {
  struct Case {
    const char* name;
    std::function<void(Client&)> change;
    const char* failing_field;  // nullptr: valid
  };
  const std::vector<Case> cases = {
      {"valid", [](Client&) {}, nullptr},
      {"role id not a uuid", [](Client& c) { c.AppRole->RoleID = "web"; }, "RoleID"},
      {"no secret id", [](Client& c) { c.AppRole->SecretID.clear(); }, "SecretID"},
      {"renew period 1", [](Client& c) { c.AppRole->RenewPeriod = 1.0; }, "RenewPeriod"},
      {"no approle", [](Client& c) { c.AppRole.reset(); }, "AppRole"},
      {"ftp url", [](Client& c) { c.BaseURL = "ftp://v/"; }, "BaseURL"},
  };
  for (const Case& c : cases) {
    Client vc;
    vc.BaseURL = "https://vault.example.org:8200/";
    vc.AppRole = AppRoleCreds{.RoleID = "6a1f4f4e-2a59-4b7e-8a59-2f0b0c3b7b11",
                              .SecretID = "0f3e2b9a-6c1d-4e8f-9a7b-5c4d3e2f1a0b"};
    c.change(vc);
    auto st = codec::Validate(vc);
    if (c.failing_field == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().Text().find(c.failing_field), std::string::npos) << st.error().Text();
    }
  }
}

TEST_F(VaultappClientTest, SetupLogsInChecksStatusAndLaterRequestsCarryTheToken) {
  ASSERT_OK(vc_.Setup());
  EXPECT_EQ(Requests(), (std::vector<std::string>{"POST /v1/auth/approle/login", "GET /v1/sys/init",
                                                  "GET /v1/sys/seal-status"}));
  std::string token = vc_.Handler()->Token();
  ASSERT_FALSE(token.empty());
  EXPECT_TRUE(Tokens().Find(token));

  ASSERT_OK(vc_.Setup());  // a second Setup makes no request
  EXPECT_EQ(Requests().size(), 3u);

  fake_->Control("POST", "/_fake/vault/logical", R"({"m/x": {"k": "v"}})");
  auto read = vc_.Read("m", "x");
  ASSERT_TRUE(read);
  codec::Value stats = Stats();
  const auto& reqs = stats.Find("requests")->as_array();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].Find("headers")->Find("x-vault-token")->as_string(), token);
  // The login carried the credentials in its body, never in the URL.
  EXPECT_NE(reqs[0].Find("body")->as_string().find(secret_id_), std::string::npos);
  EXPECT_EQ(reqs[0].Find("query")->as_string(), "");
}

TEST_F(VaultappClientTest, SetupFailures) {
  struct Case {
    const char* name;
    std::function<void(Client&)> prepare;
    Error want;             // found with Is when set
    const char* want_text;  // the start of the error text, when set
  };
  const std::vector<Case> cases = {
      {"wrong secret id", [](Client& c) { c.AppRole->SecretID = testing::NewUuid(); },
       ErrLoginRefused, "Vault AppRole login failed: POST http://127.0.0.1:"},
      {"login without auth part", [this](Client&) { Settings(R"({"login_empty": true})"); },
       ErrNoCreds, "Vault AppRole login failed: "},
      {"not initialised", [this](Client&) { Settings(R"({"initialized": false})"); }, ErrNoInit,
       nullptr},
      {"sealed after the login", [this](Client&) { Settings(R"({"report_sealed": true})"); },
       ErrSealed, nullptr},
      {"sealed",
       [this](Client&) { Settings(R"({"sealed": true})"); },
       {},
       "Vault AppRole login failed: POST http://127.0.0.1:"},
      {"connection refused",
       [](Client& c) { c.BaseURL = "http://127.0.0.1:" + std::to_string(fakes::RefusedPort()); },
       {},
       "Vault AppRole login failed: POST http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    fake_->Control("POST", "/_fake/vault/clear");
    Client vc;
    Configure(vc);
    c.prepare(vc);
    auto st = vc.Setup();
    ASSERT_FALSE(st) << c.name;
    if (c.want) {
      EXPECT_TRUE(Is(st.error(), c.want)) << c.name << ": " << st.error().Text();
    }
    if (c.want_text) {
      EXPECT_TRUE(st.error().Text().starts_with(c.want_text))
          << c.name << ": " << st.error().Text();
    }
    // Only credentials Vault turned down count as refused: the others may pass with time.
    EXPECT_EQ(Is(st.error(), ErrLoginRefused), c.want == ErrLoginRefused) << c.name;
    EXPECT_FALSE(vc.IsSetup()) << c.name;
  }
}

TEST_F(VaultappClientTest, ServerThatNeverAnswersEndsInTimeout) {
  fakes::SilentListener silent;
  Client vc;
  Configure(vc);
  vc.BaseURL = silent.base_url();
  vc.Timeout = 0.5;
  auto start = std::chrono::steady_clock::now();
  auto st = vc.Setup();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("imeout"), std::string::npos) << st.error().Text();
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(VaultappClientTest, RevokeOfEmptyTokenMakesNoRequest) {
  ASSERT_OK(vc_.Setup());
  std::string token = vc_.Handler()->Token();
  vc_.Handler()->ClearToken();
  fake_->Reset();
  EXPECT_TRUE(vc_.revoke());
  EXPECT_TRUE(Requests().empty());

  vc_.Handler()->SetToken(token);
  EXPECT_TRUE(vc_.revoke());
  EXPECT_EQ(Requests(), std::vector<std::string>{"POST /v1/auth/token/revoke-self"});
  EXPECT_TRUE(vc_.Handler()->Token().empty());
  EXPECT_TRUE(Tokens().Find(token)->Find("revoked")->as_bool());
}

TEST_F(VaultappClientTest, ParallelFirstUseSetsUpOnce) {
  Seed("secret", R"({"a": {"k": "v"}})");
  EXPECT_EQ(ReadSecretOnEightThreads(), 8);
  auto reqs = Requests();
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "POST /v1/auth/approle/login"), 1);
}

// A token Vault stops honouring between renewal ticks: requests refused together share one new
// login and are sent once more; a refusal by policy keeps the token; after revocation nothing
// logs in again.
TEST_F(VaultappClientTest, RefusedTokenLogsInAgainOnce) {
  Seed("secret", R"({"a": {"k": "v"}})");
  ASSERT_OK(vc_.Setup());
  const std::string first = vc_.Handler()->Token();
  auto count = [this](std::string_view request) {
    auto reqs = Requests();
    return std::count(reqs.begin(), reqs.end(), request);
  };
  constexpr std::string_view kLogin = "POST /v1/auth/approle/login";

  fake_->Control("POST", "/_fake/vault/expire_tokens");
  EXPECT_EQ(ReadSecretOnEightThreads(), 8);
  EXPECT_EQ(count(kLogin), 2);
  EXPECT_NE(vc_.Handler()->Token(), first);
  EXPECT_TRUE(log_.Contains("vaultapp.Client.auth: Vault refused the session's token"));

  fake_->Config(R"({"fail_status": 403, "fail_path": "/secret/data/", "fail_count": 1})");
  auto refused = vc_.GetSecret("secret", "a");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("403"), std::string::npos) << refused.error().Text();
  EXPECT_EQ(count("GET /v1/auth/token/lookup-self"), 2);  // one check per refusal
  EXPECT_EQ(count(kLogin), 2);

  ASSERT_OK(vc_.revoke());
  EXPECT_FALSE(vc_.GetSecret("secret", "a"));
  EXPECT_EQ(count(kLogin), 2);
}

TEST_F(VaultappClientTest, CloseChansMakesTheNextSetupStartOver) {
  ASSERT_OK(vc_.Setup());
  auto old_handler = vc_.Handler();
  auto old_revoke = vc_.RevokeChan();
  vc_.CloseChans();
  EXPECT_FALSE(vc_.IsSetup());
  EXPECT_TRUE(old_revoke->closed());
  ASSERT_OK(vc_.Setup());
  EXPECT_NE(vc_.Handler(), old_handler);
  EXPECT_NE(vc_.RevokeChan(), old_revoke);
  // The old handle stays usable by whoever still holds it.
  EXPECT_FALSE(old_handler->Token().empty());
  auto reqs = Requests();
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "POST /v1/auth/approle/login"), 2);
}

TEST_F(VaultappClientTest, CopiesTakeSettingsNotTheSession) {
  ASSERT_OK(vc_.Setup());
  Client copy(vc_);
  EXPECT_EQ(copy.BaseURL, vc_.BaseURL);
  EXPECT_FALSE(copy.IsSetup());
  EXPECT_EQ(copy.Handler(), nullptr);

  // Assigned to a fresh client: the settings, and still no session.
  Client assigned;
  assigned = vc_;
  EXPECT_EQ(assigned.BaseURL, vc_.BaseURL);
  EXPECT_EQ(assigned.AppRole, vc_.AppRole);
  EXPECT_FALSE(assigned.IsSetup());
  EXPECT_EQ(assigned.Handler(), nullptr);

  // Assigned to a live client: the new settings, and the session it had.
  const auto session = vc_.Handler();
  Client other;
  other.BaseURL = "http://elsewhere:1/";
  other.MaxInFlight = 3u;
  vc_ = other;
  EXPECT_EQ(vc_.BaseURL, "http://elsewhere:1/");
  EXPECT_EQ(vc_.MaxInFlight, 3u);
  EXPECT_TRUE(vc_.IsSetup());
  EXPECT_EQ(vc_.Handler(), session);
  EXPECT_FALSE(other.IsSetup());

  ASSERT_TRUE(codec::FromJson(R"({"base_url": "http://elsewhere:2/"})", vc_));
  EXPECT_TRUE(vc_.IsSetup());  // decoding settings keeps the live session
  EXPECT_EQ(vc_.Handler(), session);
}

}  // namespace
}  // namespace varnhold::vaultapp
