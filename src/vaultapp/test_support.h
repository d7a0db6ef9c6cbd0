// Test support for the vaultapp tests: one fake Vault per test binary, a client set up against
// it with fresh AppRole credentials per test, and a logger that keeps every entry so that each
// test ends by checking that no secret ID, token or accessor was logged in clear.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/value.h"
#include "fakes/http_fake.h"
#include "platform/logger.h"
#include "vaultapp/client.h"

// Asserts that a Status or Result holds no error, and shows the error's text when it does;
// more context may be streamed after it.
#define ASSERT_OK(expr)                   \
  switch (0)                              \
  case 0:                                 \
  default:                                \
    if (auto&& vh_st_ = (expr); vh_st_) { \
    } else                                \
      GTEST_FAIL() << #expr << ": " << vh_st_.error().Text() << " "

namespace varnhold::vaultapp::testing {

class CapturingLogger final : public platform::Logger {
 public:
  bool Enabled(platform::Level) const override { return true; }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits up to `limit` for an entry that holds `text`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return written_.wait_for(lock, limit, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
    });
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  // Whether an entry written at or after position `from` (an earlier Size()) holds `text`.
  bool Contains(std::string_view text, std::size_t from = 0) const {
    const std::vector<std::string> lines = Lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return true;
    }
    return false;
  }

 protected:
  void Write(platform::Level level, const std::source_location&, std::string_view msg) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(platform::LevelName(level)) + " " + std::string(msg));
    written_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable written_;
  std::vector<std::string> lines_;
};

inline std::string NewUuid() {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> hex(0, 15);
  std::string out;
  for (int len : {8, 4, 4, 4, 12}) {
    if (!out.empty()) out += '-';
    for (int i = 0; i < len; ++i) out += "0123456789abcdef"[hex(rng)];
  }
  return out;
}

inline codec::Value Json(std::string_view text) {
  auto v = codec::ParseJson(text);
  if (!v) throw std::runtime_error("bad JSON in test: " + v.error().Text());
  return std::move(*v);
}

inline codec::Object Obj(std::string_view text) { return Json(text).as_object(); }

class VaultTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { fake_.reset(); }

  void SetUp() override {
    // Started by the first test, so that a fake that does not start fails it (a failed suite
    // set-up would read as skipped tests).
    if (!fake_) fake_ = std::make_unique<fakes::HttpFake>("fake_vault.py");
    ClearFake();
    Configure(vc_);
  }

  void TearDown() override {
    if (fake_) ExpectNoSecretsLogged();  // else the set-up failed, and says why
  }

  // One row of a table: it starts on a fresh fake Vault with new credentials, as a test does,
  // and when it ends, however it ends, has the log searched for secrets, as a test has.
  class Row {
   public:
    explicit Row(VaultTest& test) : test_(test) { test_.ClearFake(); }
    ~Row() { test_.ExpectNoSecretsLogged(); }
    Row(const Row&) = delete;
    Row& operator=(const Row&) = delete;

   private:
    VaultTest& test_;
  };

  // Empty stores, default settings, no faults, an empty request log; new credentials admitted.
  void ClearFake() {
    fake_->Reset();
    fake_->Control("POST", "/_fake/vault/clear");
    role_id_ = NewUuid();
    secret_id_ = NewUuid();
    fake_->Control("POST", "/_fake/vault/approle",
                   R"({"role_id": ")" + role_id_ + R"(", "secret_id": ")" + secret_id_ + "\"}");
  }

  // Settings for a client of the fake with this test's credentials and logger.
  void Configure(Client& c) {
    c.BaseURL = fake_->base_url();
    c.AppRole = AppRoleCreds{.RoleID = role_id_, .SecretID = secret_id_};
    c.Timeout = 5;
    c.AddLogger({&log_});
  }

  void ExpectNoSecretsLogged() {
    std::vector<std::string> planted = {secret_id_};
    codec::Value tokens = Json(fake_->Control("GET", "/_fake/vault/tokens"));
    for (const auto& [token, info] : tokens.as_object()) {
      planted.push_back(token);
      planted.push_back(info.Find("accessor")->as_string());
    }
    for (const std::string& line : log_.Lines()) {
      for (const std::string& secret : planted) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "secret in log entry: " << line;
      }
    }
  }

  // The requests the fake logged (method and path), in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    codec::Value stats = Json(fake_->Stats());
    for (const codec::Value& r : stats.Find("requests")->as_array()) {
      out.push_back(r.Find("method")->as_string() + " " + r.Find("path")->as_string());
    }
    return out;
  }
  codec::Value Stats() const { return Json(fake_->Stats()); }
  void Settings(std::string_view json) const {
    fake_->Control("POST", "/_fake/vault/settings", json);
  }
  void Seed(std::string_view mount, std::string_view secrets_json) const {
    fake_->Control("POST", "/_fake/vault/seed",
                   R"({"mount": ")" + std::string(mount) + R"(", "secrets": )" +
                       std::string(secrets_json) + "}");
  }
  // The fake's record of a kv secret: {"current", "versions": [{"data", ...}]}.
  codec::Value Stored(std::string_view mount, std::string_view path) const {
    return Json(
        fake_->Control("GET", "/_fake/vault/kv/" + std::string(mount) + "/" + std::string(path)));
  }
  codec::Value Tokens() const { return Json(fake_->Control("GET", "/_fake/vault/tokens")); }

  static inline std::unique_ptr<fakes::HttpFake> fake_;
  CapturingLogger log_;
  std::string role_id_;
  std::string secret_id_;
  Client vc_;
};

}  // namespace varnhold::vaultapp::testing
