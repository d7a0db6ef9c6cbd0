// The session state of a Client, shared by its operations and its renewal thread (internal).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/logger.h"
#include "vaultapp/api.h"
#include "vaultapp/client.h"
#include "vaultapp/slot.h"

namespace varnhold::vaultapp {

struct Queues {
  std::shared_ptr<OneSlot> isLooping = std::make_shared<OneSlot>();
  std::shared_ptr<OneSlot> renewalStoppedChan = std::make_shared<OneSlot>();
  std::shared_ptr<OneSlot> stopComplete = std::make_shared<OneSlot>();
  std::shared_ptr<OneSlot> revokeChan = std::make_shared<OneSlot>();
};

// The session's logger as its operations, its token hook and its renewal thread see it: entries
// go to the logger the client was given until the client is destroyed, and nowhere after. A
// renewal loop that outlives its client (one still inside a request when the client went away)
// thus never writes through a logger that may be gone.
class SessionLog final : public platform::Logger {
 public:
  void Set(platform::Logger* target) {
    std::unique_lock lock(mu_);
    target_ = target;
  }
  platform::Logger* Target() const {
    std::shared_lock lock(mu_);
    return target_;
  }
  // From now on entries go nowhere; returns once no entry is being written.
  void Detach() { Set(nullptr); }

  bool Enabled(platform::Level level) const override {
    std::shared_lock lock(mu_);
    return target_ != nullptr && target_->Enabled(level);
  }

 protected:
  void Write(platform::Level level, const std::source_location&, std::string_view msg) override {
    std::shared_lock lock(mu_);
    if (target_ == nullptr) return;
    switch (level) {
      case platform::Level::kDebug:
        target_->Debug("{}", msg);
        break;
      case platform::Level::kInfo:
        target_->Info("{}", msg);
        break;
      case platform::Level::kWarning:
        target_->Warning("{}", msg);
        break;
      case platform::Level::kError:
        target_->Err("{}", msg);
        break;
    }
  }

 private:
  mutable std::shared_mutex mu_;
  platform::Logger* target_ = nullptr;
};

struct Client::State {
  std::mutex setup_mu;  // one Setup at a time
  // One login or revocation at a time, so that requests refused together log in again once and
  // no login slips in between a revocation and the clearing of the token.
  std::mutex login_mu;
  mutable std::mutex mu;  // guards the members below up to the atomics
  std::shared_ptr<Api> api;
  std::shared_ptr<http::AnswerCache> answers;  // given to each new API handle
  std::shared_ptr<Queues> queues;
  AppRoleCreds creds;  // the credentials of the session, for logins by the renewal thread
  std::string realUrl;
  std::unique_ptr<platform::Logger> defaultLog;

  std::atomic<bool> isSetup{false};
  std::atomic<bool> doRenew{false};
  // Set under login_mu by a stop before it revokes the token, cleared by the next Setup: no
  // login after it, so that a stop is never followed by a token nobody revokes.
  std::atomic<bool> stopping{false};
  // Each start and each stop of renewal begins a new generation; a loop of an older one (one
  // abandoned by a stop's time-out) neither renews nor logs in again.
  std::atomic<std::uint64_t> renewGen{0};
  std::atomic<std::chrono::milliseconds::rep> renewalLoopMs{kRenewalLoop.count()};
  std::atomic<std::chrono::milliseconds::rep> stopGraceMs{1000};
  // The bound on requests in flight of the session's handle, also the width of parallel steps.
  std::atomic<std::uint32_t> maxInFlight{kDefaultMaxInFlight};
  mutable SessionLog log;

  platform::Logger& Log() const { return log; }
  std::shared_ptr<Api> CurrentApi() const {
    std::lock_guard lock(mu);
    return api;
  }
  std::shared_ptr<Queues> CurrentQueues() const {
    std::lock_guard lock(mu);
    return queues;
  }
  AppRoleCreds Creds() const {
    std::lock_guard lock(mu);
    return creds;
  }
  std::chrono::milliseconds RenewalLoop() const {
    return std::chrono::milliseconds(renewalLoopMs.load());
  }
  // How long a stop waits for the loop: its period and the grace beyond it.
  std::chrono::milliseconds StopTimeout() const {
    return RenewalLoop() + std::chrono::milliseconds(stopGraceMs.load());
  }
};

// Steps that the renewal thread runs on the state alone, so a Client object may go away while
// its loop still runs. AuthState logs in unless `wanted`, asked under the login lock, says no
// (then it fails with ErrLoginNotWanted and makes no request).
Status AuthState(Client::State& st, const std::function<bool()>& wanted = {});
extern const Error ErrLoginNotWanted;
// The hook of the session's API handle for a refused token: logs in again when `refused` is
// still the handle's token and Vault no longer knows it (a policy refusal keeps the session);
// true when the request should be sent once more; the login's error when it failed.
Result<bool> ReloginAfterRefusal(Client::State& st, const Api& api, const std::string& refused);
Status RenewLoop(const std::shared_ptr<Client::State>& st, std::uint64_t gen);

// "<masked: N bytes>": how tokens and secret IDs appear in log entries.
std::string Masked(std::string_view secret);
// "1h0m0s", "15s", "1.5s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// "2024-01-31 13:45:00.5 +0000 UTC".
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace varnhold::vaultapp
