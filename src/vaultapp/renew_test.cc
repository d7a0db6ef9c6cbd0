#include <gtest/gtest.h>

#include <thread>

#include "vaultapp/client.h"
#include "vaultapp/test_support.h"

namespace varnhold::vaultapp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using testing::Json;
using testing::VaultTest;

std::optional<Secret> Lookup(std::string_view data_json) {
  Secret s;
  s.Data = testing::Obj(data_json);
  return s;
}

system_clock::time_point At(std::string_view rfc3339) {
  auto t = ParseRfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : system_clock::time_point{};
}

TEST(VaultappExpiresTest, Table) {
  struct Case {
    const char* name;
    std::optional<Secret> lookup;
    double part;
    Error want_err;         // by identity; empty: see want_any_err
    bool want_any_err;      // some other error
    std::int64_t ttl_s;     // expected ttl when no error
    std::int64_t before_s;  // renewAfter = expiry - before_s
  };
  const std::string exp = R"("expire_time": "2030-05-01T10:00:00.123456789+02:00")";
  const std::vector<Case> cases = {
      {"quarter of an hour",
       Lookup("{" + exp + R"(, "creation_ttl": 3600})"),
       0.25,
       {},
       false,
       3600,
       900},
      {"fraction cut to zero", Lookup("{" + exp + R"(, "creation_ttl": 7})"), 0.1, {}, false, 7, 0},
      {"fractional ttl", Lookup("{" + exp + R"(, "creation_ttl": 10.5})"), 0.5, {}, false, 10, 5},
      {"no record", std::nullopt, 0.25, ErrInvalidExpiry, false, 0, 0},
      {"no expire_time", Lookup(R"({"creation_ttl": 7})"), 0.25, ErrInvalidExpiry, false, 0, 0},
      {"expire_time null (root token)", Lookup(R"({"expire_time": null, "ttl": 0})"), 0.25,
       ErrInvalidExpiry, false, 0, 0},
      {"expire_time with a line break",
       Lookup(R"({"expire_time": "2030-05-01T10:00:00Z\n", "creation_ttl": 7})"), 0.25,
       ErrInvalidExpiry, false, 0, 0},
      {"expire_time not a time",
       Lookup(R"({"expire_time": "tomorrow", "creation_ttl": 7})"),
       0.25,
       {},
       true,
       0,
       0},
      {"no creation_ttl", Lookup("{" + exp + "}"), 0.25, ErrInvalidTtl, false, 0, 0},
      {"creation_ttl as text", Lookup("{" + exp + R"(, "creation_ttl": "7"})"), 0.25, ErrInvalidTtl,
       false, 0, 0},
      {"creation_ttl with exponent",
       Lookup("{" + exp + R"(, "creation_ttl": 1e3})"),
       0.25,
       {},
       true,
       0,
       0},
  };
  const auto expiry = At("2030-05-01T08:00:00.123456789Z");
  for (const Case& c : cases) {
    Expires got = getExpires(c.lookup, c.part);
    if (c.want_err) {
      EXPECT_TRUE(got.err == c.want_err) << c.name << ": " << got.err.Text();
      EXPECT_EQ(got.renewAfter, system_clock::time_point{}) << c.name;
      continue;
    }
    if (c.want_any_err) {
      EXPECT_TRUE(got.err) << c.name;
      EXPECT_EQ(got.renewAfter, system_clock::time_point{}) << c.name;
      continue;
    }
    ASSERT_FALSE(got.err) << c.name << ": " << got.err.Text();
    EXPECT_EQ(got.expiry, expiry) << c.name;
    EXPECT_EQ(std::chrono::duration_cast<seconds>(got.ttl).count(), c.ttl_s) << c.name;
    EXPECT_EQ(got.renewAfter, expiry - seconds(c.before_s)) << c.name;
  }
  // The missing TTL still gives the decoded expiry.
  EXPECT_EQ(getExpires(Lookup("{" + exp + "}"), 0.25).expiry, expiry);
}

TEST(VaultappTimeTextTest, ParseAndFormat) {
  struct Case {
    const char* in;
    const char* formatted;  // nullptr: must not parse
  };
  for (const Case& c : std::vector<Case>{
           {"2024-01-31T13:45:00Z", "2024-01-31T13:45:00+00:00"},
           {"2024-01-31T13:45:00.500000000Z", "2024-01-31T13:45:00.5+00:00"},
           {"2024-01-31T23:45:00.25-01:30", "2024-02-01T01:15:00.25+00:00"},
           {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00+00:00"},
           {"2023-02-29T00:00:00Z", nullptr},
           {"2024-01-31 13:45:00Z", nullptr},
           {"2024-01-31T13:45:00", nullptr},
           {"2024-01-31T13:45:60Z", nullptr},
           {"2024-01-31T13:45:00.Z", nullptr},
           {"", nullptr},
       }) {
    auto t = ParseRfc3339(c.in);
    if (c.formatted == nullptr) {
      EXPECT_FALSE(t) << c.in;
    } else {
      ASSERT_TRUE(t) << c.in << ": " << t.error().Text();
      EXPECT_EQ(FormatTimestamp(*t), c.formatted) << c.in;
    }
  }
}

class VaultappRenewTest : public VaultTest {
 protected:
  // Waits until `pred` holds, 10 s at most.
  template <class P>
  bool Eventually(P pred) {
    auto until = steady_clock::now() + seconds(10);
    while (steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return pred();
  }
  int Count(const std::string& request) {
    auto reqs = Requests();
    return static_cast<int>(std::count(reqs.begin(), reqs.end(), request));
  }
};

TEST_F(VaultappRenewTest, DueTokenIsRenewedForItsTtlAndStopRevokes) {
  // Due once less than 3599.64 s (cut to 3599 s) remain: a second after the login, however
  // slowly the loop runs. The long grace lets a loop slowed by a busy machine take the stop.
  Settings(R"({"token_ttl": 3600})");
  vc_.AppRole->RenewPeriod = 0.9999;
  vc_.SetRenewalPeriod(milliseconds(200), seconds(60));
  ASSERT_OK(vc_.Setup());
  std::string token = vc_.Handler()->Token();
  ASSERT_OK(vc_.StartRenewAsync());
  ASSERT_TRUE(
      Eventually([&] { return !Tokens().Find(token)->Find("renewals")->as_array().empty(); }));
  codec::Value renewals = *Tokens().Find(token)->Find("renewals");
  EXPECT_EQ(renewals.as_array()[0].as_number().text, "3600");  // increment = creation TTL

  auto revoke = vc_.RevokeChan();
  ASSERT_OK(vc_.StopRenew());
  EXPECT_FALSE(log_.Contains("shutdown has reached timeout"));  // the loop took the stop
  EXPECT_EQ(revoke->TryTake(), true);
  EXPECT_TRUE(Tokens().Find(token)->Find("revoked")->as_bool());
  EXPECT_FALSE(vc_.IsSetup());
  EXPECT_TRUE(log_.Contains("The Vault self-renewer has cleanly shutdown/stopped."));
}

TEST_F(VaultappRenewTest, TokenNotDueIsOnlyLookedUp) {
  vc_.SetRenewalPeriod(milliseconds(100));
  ASSERT_OK(vc_.Setup());
  ASSERT_OK(vc_.StartRenewAsync());
  ASSERT_TRUE(Eventually([&] { return Count("GET /v1/auth/token/lookup-self") >= 3; }));
  ASSERT_OK(vc_.StopRenew());
  EXPECT_EQ(Count("POST /v1/auth/token/renew-self"), 0);
  EXPECT_EQ(Count("POST /v1/auth/approle/login"), 1);
}

TEST_F(VaultappRenewTest, TicksThatFindRenewalDue) {
  struct Case {
    const char* name;
    const char* settings;
    bool expire_tokens;
    bool logs_in;        // else renews
    const char* logged;  // part of an entry the case's ticks log
  };
  for (const Case& c : std::vector<Case>{
           {"not renewable", R"({"token_ttl": 1, "token_renewable": false})", false, true,
            "non-renewable; regenerating"},
           {"lookup refused", "{}", true, true, "Received error when fetching self token"},
           {"expire_time unreadable: due at every tick",
            R"({"lookup_override": {"expire_time": "2030-01-01T00:00:00Z\n"}})", false, false,
            "missing expiry from token info"},
       }) {
    const std::size_t before = log_.Size();
    fake_->Control("POST", "/_fake/vault/clear");
    Settings(c.settings);
    Client vc;
    Configure(vc);
    vc.SetRenewalPeriod(milliseconds(100));
    ASSERT_OK(vc.Setup()) << c.name;
    std::string first = vc.Handler()->Token();
    if (c.expire_tokens) fake_->Control("POST", "/_fake/vault/expire_tokens");
    fake_->Reset();
    ASSERT_OK(vc.StartRenewAsync()) << c.name;
    const std::string want =
        c.logs_in ? "POST /v1/auth/approle/login" : "POST /v1/auth/token/renew-self";
    const std::string other =
        c.logs_in ? "POST /v1/auth/token/renew-self" : "POST /v1/auth/approle/login";
    // A new login gives a live token, so logging in happens once; renewing at every tick.
    EXPECT_TRUE(Eventually([&] { return Count(want) >= (c.logs_in ? 1 : 2); })) << c.name;
    ASSERT_OK(vc.StopRenew()) << c.name;
    EXPECT_EQ(Count(other), 0) << c.name;
    if (c.logs_in) {
      EXPECT_NE(vc.Handler()->Token(), first) << c.name;
    }
    EXPECT_TRUE(log_.Contains(c.logged, before)) << c.name;
  }
}

// Vault never renews a token past its maximum TTL: the renewals the loop makes near it no longer
// extend the token, which then expires; the next tick's refused lookup brings a new login.
TEST_F(VaultappRenewTest, TokenAtItsMaxTtlIsReplacedByANewLogin) {
  Settings(R"({"token_max_ttl": 2})");
  vc_.AppRole->RenewPeriod = 0.9999;  // due a second after the login, renewed at every tick
  vc_.SetRenewalPeriod(milliseconds(100), seconds(60));
  ASSERT_OK(vc_.Setup());
  const std::string first = vc_.Handler()->Token();
  ASSERT_OK(vc_.StartRenewAsync());
  ASSERT_TRUE(Eventually([&] { return Count("POST /v1/auth/approle/login") >= 2; }));
  ASSERT_OK(vc_.StopRenew());
  EXPECT_FALSE(Tokens().Find(first)->Find("renewals")->as_array().empty());  // the cap was met
  EXPECT_NE(vc_.Handler()->Token(), first);
  EXPECT_TRUE(log_.Contains("Received error when fetching self token"));
}

// A tick whose new login fails says so, and never that the renewal succeeded.
TEST_F(VaultappRenewTest, FailedLoginAtATickIsNotReportedAsSuccess) {
  Settings(R"({"token_ttl": 1, "token_renewable": false})");
  vc_.SetRenewalPeriod(milliseconds(100));
  ASSERT_OK(vc_.Setup());
  fake_->Config(R"({"fail_status": 500, "fail_path": "/auth/approle/login", "fail_count": -1})");
  ASSERT_OK(vc_.StartRenewAsync());
  EXPECT_TRUE(Eventually([&] { return log_.Contains("self-renewal failed; trying again in"); }));
  (void)vc_.StopRenew();
  EXPECT_FALSE(log_.Contains("self-renewal successfully completed"));
}

TEST_F(VaultappRenewTest, StopWhileTheLoopWaitsIsImmediate) {
  // A loop that missed the stop would hold it for the whole period (plus a second).
  vc_.SetRenewalPeriod(seconds(60));
  ASSERT_OK(vc_.Setup());
  ASSERT_OK(vc_.StartRenewAsync());
  ASSERT_TRUE(log_.WaitFor("Initiating Vault auth renewal loop", seconds(10)));
  auto start = steady_clock::now();
  ASSERT_OK(vc_.StopRenew());
  EXPECT_LT(steady_clock::now() - start, seconds(20));
  EXPECT_FALSE(log_.Contains("shutdown has reached timeout"));
  EXPECT_EQ(Count("GET /v1/auth/token/lookup-self"), 0);  // first check one period after start
}

TEST_F(VaultappRenewTest, StopWithoutLoopTimesOutThenRevokesAndASecondStopReturnsToo) {
  vc_.SetRenewalPeriod(milliseconds(200));
  ASSERT_OK(vc_.Setup());
  std::string token = vc_.Handler()->Token();
  for (int stop = 0; stop < 2; ++stop) {
    auto start = steady_clock::now();
    ASSERT_OK(vc_.StopRenew()) << stop;
    auto took = steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(1150)) << stop;  // period + 1 s
    EXPECT_LT(took, seconds(30)) << stop;         // a hang guard
  }
  EXPECT_TRUE(log_.Contains("shutdown has reached timeout"));
  EXPECT_TRUE(Tokens().Find(token)->Find("revoked")->as_bool());
  EXPECT_EQ(Count("POST /v1/auth/token/revoke-self"), 1);  // the second found no token
  EXPECT_EQ(vc_.RevokeChan()->TryTake(), true);
}

TEST_F(VaultappRenewTest, FailedRevocationIsReportedAndALaterStopDoesNotHang) {
  vc_.SetRenewalPeriod(milliseconds(100));
  ASSERT_OK(vc_.Setup());
  ASSERT_OK(vc_.StartRenewAsync());
  fake_->Config(R"({"fail_status": 500, "fail_path": "revoke-self", "fail_count": 1})");
  auto st = vc_.StopRenew();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("500"), std::string::npos) << st.error().Text();
  EXPECT_EQ(vc_.RevokeChan()->TryTake(), false);
  EXPECT_TRUE(vc_.IsSetup());
  // Nobody took the outcome slot this time: the next stop must still return.
  vc_.RevokeChan()->Post(false);
  auto start = steady_clock::now();
  ASSERT_OK(vc_.StopRenew());
  EXPECT_LT(steady_clock::now() - start, seconds(30));  // a hang guard
  EXPECT_EQ(vc_.RevokeChan()->TryTake(), true);
}

TEST_F(VaultappRenewTest, LoopAbandonedAtTheTimeOutNeverLogsInAgain) {
  // The loop's lookup is held by the fake past the stop's time-out; released after the stop
  // with a refusal, which would make a loop still wanted log in again.
  vc_.SetRenewalPeriod(milliseconds(100));
  ASSERT_OK(vc_.Setup());
  fake_->Config(R"({"hang_path": "lookup-self"})");
  ASSERT_OK(vc_.StartRenewAsync());
  ASSERT_TRUE(Eventually([&] { return Count("GET /v1/auth/token/lookup-self") >= 1; }));
  ASSERT_OK(vc_.StopRenew());
  EXPECT_TRUE(log_.Contains("shutdown has reached timeout"));
  fake_->Config(
      R"({"hang_path": "", "fail_status": 403, "fail_path": "lookup-self", "fail_count": 1})");
  ASSERT_TRUE(Eventually([&] { return log_.Contains("self-renewal loop ended."); }));
  EXPECT_TRUE(log_.Contains("Received error when fetching self token"));  // the refusal was met
  EXPECT_EQ(Count("GET /v1/auth/token/lookup-self"), 1);
  EXPECT_EQ(Count("POST /v1/auth/approle/login"), 1);
  EXPECT_FALSE(log_.Contains("regenerating/re-authenticating"));
}

TEST_F(VaultappRenewTest, StartRenewItselfLoopsUntilStopped) {
  vc_.SetRenewalPeriod(milliseconds(100));
  ASSERT_OK(vc_.Setup());
  Status result;
  std::thread loop([&] { result = vc_.StartRenew(); });
  ASSERT_TRUE(Eventually([&] { return Count("GET /v1/auth/token/lookup-self") >= 1; }));
  ASSERT_OK(vc_.StopRenew());
  loop.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(log_.Contains("(post-blocking) Stopped Vault automatic auth self-renewal."));
}

TEST(VaultappNotSetUpTest, RefusedAtOnce) {
  Client vc;
  vc.AddLogger({});
  EXPECT_TRUE(vc.StartRenew().error() == ErrNotSetup);
  EXPECT_TRUE(vc.StartRenewAsync().error() == ErrNotSetup);
  EXPECT_TRUE(vc.StopRenew().error() == ErrNotSetup);
}

}  // namespace
}  // namespace varnhold::vaultapp
