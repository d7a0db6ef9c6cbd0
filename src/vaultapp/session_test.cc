// The tokens a session leaves in Vault: a set-up that fails after its login, and a stop that
// meets a login in progress, leave none live; a lookup that fails keeps the token, a login that
// replaces a token revokes it; the renewal thread writes no log entry once its client is gone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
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
  int Logins() const { return Sent("/login"); }
  int Lookups() const { return Sent("GET /v1/auth/token/lookup-self"); }
  // Requests the fake has seen whose method and path end in `request`.
  int Sent(std::string_view request) const {
    int n = 0;
    for (const auto& r : Requests()) n += r.ends_with(request) ? 1 : 0;
    return n;
  }
  // Waits (generously bounded, only to catch a hang) until `count()` reaches `n`.
  template <class Count>
  void Await(Count count, int n, std::string_view what) const {
    const auto deadline = steady_clock::now() + std::chrono::seconds(30);
    while (count() < n) {
      ASSERT_LT(steady_clock::now(), deadline) << "no " << what << " " << n << " at the fake";
      std::this_thread::sleep_for(milliseconds(2));
    }
  }
  void AwaitLogins(int n) const {
    Await([this] { return Logins(); }, n, "login");
  }
  // The fake's counts (see its token_stats route): "live" (tokens that Vault would still honour:
  // neither revoked nor expired), "revoked", "issued", "lookup_faults_met".
  int TokenStat(std::string_view name) const {
    const codec::Value stats = Json(fake_->Control("GET", "/_fake/vault/token_stats"));
    return std::stoi(stats.Find(name)->as_number().text);
  }
  void FailLookups(std::string_view fault_json) const {
    fake_->Control("POST", "/_fake/vault/lookup_faults", fault_json);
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
    const Row row(*this);
    Settings(c.settings);
    Client vc;
    Configure(vc);
    auto st = vc.Setup();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error() == c.want) << st.error().Text();
    EXPECT_EQ(Logins(), 1);
    EXPECT_EQ(Tokens().as_object().size(), 1u);
    EXPECT_EQ(TokenStat("live"), 0);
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
    // The login is released only once the stop has begun (it then waits for the login lock).
    ASSERT_TRUE(log_.WaitFor("Waiting for up to", std::chrono::seconds(30)));
    Settings(R"({"login_hold": false})");
  }
  ASSERT_OK(stopped);
  EXPECT_EQ(TokenStat("live"), 0);
  EXPECT_EQ(Logins(), 2);
}

// A lookup that fails without refusing the token (a 5xx, a time-out) says nothing about the
// token: the loop keeps it and looks again at the next tick. Taking the failure for a token
// that cannot be renewed would log in again at every tick of the fault and leave each replaced
// token valid in Vault.
TEST_F(VaultappSessionTest, LookupFailingForAMinuteLeavesOneLiveToken) {
  // A minute's worth of the loop's ticks at its real period.
  constexpr int kFailures = std::chrono::minutes(1) / kRenewalLoop;
  struct Case {
    const char* name;
    const char* fault;  // without its count
  };
  for (const Case& c : std::vector<Case>{
           {"5xx", R"("status": 503)"},
           {"time-out", R"("timeout": true)"},
       }) {
    SCOPED_TRACE(c.name);
    const Row row(*this);
    Client vc;
    Configure(vc);
    vc.Timeout = 1;  // how long the loop waits for a held lookup
    vc.SetRenewalPeriod(milliseconds(20));
    ASSERT_OK(vc.Setup());
    const std::string token = vc.Handler()->Token();
    FailLookups(fmt::format(R"({{{}, "count": {}}})", c.fault, kFailures));
    ASSERT_OK(vc.StartRenewAsync());
    // Every failure met, then a lookup that was answered.
    ASSERT_NO_FATAL_FAILURE(Await([this] { return Lookups(); }, kFailures + 1, "lookup"));
    EXPECT_EQ(TokenStat("lookup_faults_met"), kFailures);
    EXPECT_EQ(TokenStat("live"), 1);
    EXPECT_EQ(Logins(), 1);
    EXPECT_EQ(vc.Handler()->Token(), token);
    EXPECT_TRUE(log_.Contains("Vault token lookup failed; keeping the token"));
    ASSERT_OK(vc.StopRenew());
    EXPECT_EQ(TokenStat("live"), 0);
  }
}

// A login that replaces the session's token revokes the token it replaced, once: a revocation
// that fails is logged and left, the token to expire. A lookup that Vault refuses (403) still
// means that the token is gone, and the loop logs in again.
TEST_F(VaultappSessionTest, LoginThatReplacesATokenRevokesIt) {
  constexpr const char* kDueAndNotRenewable =
      R"({"token_renewable": false, "lookup_override": {"expire_time": "2020-01-01T00:00:00Z"}})";
  struct Case {
    const char* name;
    const char* settings;
    const char* lookup_fault;  // none when empty
    int logins;                // that the test waits for
    bool first_revoke_fails;
  };
  for (const Case& c : std::vector<Case>{
           {"lookup refused", "{}", R"({"status": 403, "count": 1})", 2, false},
           {"token due and not renewable", kDueAndNotRenewable, "", 3, false},
           {"a revocation fails", kDueAndNotRenewable, "", 3, true},
       }) {
    SCOPED_TRACE(c.name);
    const Row row(*this);
    Settings(c.settings);
    Client vc;
    Configure(vc);
    vc.SetRenewalPeriod(milliseconds(20));
    ASSERT_OK(vc.Setup());
    const std::string first = vc.Handler()->Token();
    if (*c.lookup_fault != '\0') FailLookups(c.lookup_fault);
    if (c.first_revoke_fails) {
      fake_->Config(R"({"fail_status": 500, "fail_path": "revoke-self", "fail_count": 1})");
    }
    ASSERT_OK(vc.StartRenewAsync());
    ASSERT_NO_FATAL_FAILURE(AwaitLogins(c.logins));
    // The stop waits for a login in progress, and for its revocation of the token it replaced.
    ASSERT_OK(vc.StopRenew());
    const int issued = TokenStat("issued");
    EXPECT_GE(issued, c.logins);
    // One revocation for each token: those replaced, and the last one by the stop.
    EXPECT_EQ(Sent("POST /v1/auth/token/revoke-self"), issued);
    EXPECT_EQ(TokenStat("live"), c.first_revoke_fails ? 1 : 0);
    EXPECT_EQ(Tokens().Find(first)->Find("revoked")->as_bool(), !c.first_revoke_fails);
    EXPECT_EQ(log_.Contains("Could not revoke the Vault token that the new login replaced"),
              c.first_revoke_fails);
    if (*c.lookup_fault != '\0') {
      EXPECT_EQ(TokenStat("lookup_faults_met"), 1);
      EXPECT_EQ(issued, 2);
    }
  }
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
