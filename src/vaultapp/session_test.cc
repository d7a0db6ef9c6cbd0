// The tokens a session leaves in Vault: a set-up that fails after its login, and a stop that
// meets a login in progress, leave none live; the renewal thread writes no log entry once its
// client is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vaultapp/client.h"
#include "vaultapp/test_support.h"

namespace varnhold::vaultapp {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::Json;
using testing::VaultTest;

class VaultappSessionTest : public VaultTest {
 protected:
  // Tokens that Vault would still honour (neither revoked nor expired).
  int LiveTokens() const {
    int live = 0;
    const codec::Value tokens = Tokens();
    for (const auto& [token, info] : tokens.as_object()) {
      live += !info.Find("revoked")->as_bool() && !info.Find("expired")->as_bool() ? 1 : 0;
    }
    return live;
  }
  int Logins() const {
    int n = 0;
    for (const auto& r : Requests()) n += r.ends_with("/login") ? 1 : 0;
    return n;
  }
  // Waits (generously bounded, only to catch a hang) until the fake has seen `n` logins.
  void AwaitLogins(int n) const {
    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    while (Logins() < n) {
      ASSERT_LT(steady_clock::now(), deadline) << "no login " << n << " at the fake";
      std::this_thread::sleep_for(milliseconds(2));
    }
  }
};

TEST_F(VaultappSessionTest, SetupThatFailsAfterItsLoginRevokesTheToken) {
  struct Case {
    const char* name;
    const char* settings;
    Error want;
  };
  for (const Case& c : std::vector<Case>{
           {"seal check says sealed", R"({"report_sealed": true})", ErrSealed},
           {"not initialised", R"({"initialized": false})", ErrNoInit},
       }) {
    SCOPED_TRACE(c.name);
    SetUp();
    Settings(c.settings);
    Client vc;
    Configure(vc);
    auto st = vc.Setup();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error() == c.want) << st.error().Text();
    EXPECT_EQ(Logins(), 1);
    EXPECT_EQ(Tokens().as_object().size(), 1u);
    EXPECT_EQ(LiveTokens(), 0);
    TearDown();
  }
}

// The renewal loop logs in again (its token expired) and Vault holds that login; a stop comes
// meanwhile. The new token is revoked by the stop, and no login follows it.
TEST_F(VaultappSessionTest, StopDuringASlowLoginLeavesNoLiveToken) {
  ASSERT_OK(vc_.Setup());
  vc_.SetRenewalPeriod(milliseconds(10));
  Settings(R"({"login_hold": true})");
  fake_->Control("POST", "/_fake/vault/expire_tokens");
  ASSERT_OK(vc_.StartRenewAsync());
  ASSERT_NO_FATAL_FAILURE(AwaitLogins(2));
  Status stopped;
  {
    std::jthread stop([&] { stopped = vc_.StopRenew(); });
    Settings(R"({"login_hold": false})");
  }
  ASSERT_OK(stopped);
  EXPECT_EQ(LiveTokens(), 0);
  EXPECT_EQ(Logins(), 2);
}

// A client destroyed while its renewal loop waits on a login: the loop finishes that login on
// its own, and whatever it logs then goes nowhere (the logger may be gone: under the address
// sanitizer a write through it would be reported).
TEST_F(VaultappSessionTest, RenewalLoopOutlivingItsClientWritesNoLogEntry) {
  auto logger = std::make_unique<testing::CapturingLogger>();
  auto vc = std::make_unique<Client>();
  vc->BaseURL = fake_->base_url();
  vc->AppRole = AppRoleCreds{.RoleID = role_id_, .SecretID = secret_id_};
  vc->AddLogger({logger.get()});
  ASSERT_OK(vc->Setup());
  vc->SetRenewalPeriod(milliseconds(10));
  Settings(R"({"login_hold": true})");
  fake_->Control("POST", "/_fake/vault/expire_tokens");
  ASSERT_OK(vc->StartRenewAsync());
  ASSERT_NO_FATAL_FAILURE(AwaitLogins(2));
  // The session's handle lives as long as the session state, which the loop owns.
  std::weak_ptr<Api> session = vc->Handler();
  vc.reset();
  const std::size_t lines = logger->Lines().size();
  const codec::Value tokens = Tokens();
  for (const auto& line : logger->Lines()) {
    for (const auto& [token, info] : tokens.as_object()) {
      EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
  }
  EXPECT_FALSE(session.expired());
  Settings(R"({"login_hold": false})");
  // The loop completes the login, logs its outcome into the detached log and ends, releasing
  // the session.
  const auto deadline = steady_clock::now() + std::chrono::seconds(20);
  while (!session.expired()) {
    ASSERT_LT(steady_clock::now(), deadline) << "the renewal loop did not end";
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_EQ(Tokens().as_object().size(), 2u);
  EXPECT_EQ(logger->Lines().size(), lines);
  logger.reset();
}

}  // namespace
}  // namespace varnhold::vaultapp
