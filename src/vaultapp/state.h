// The session state of a Client, shared by its operations and its renewal thread (internal).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

struct Client::State {
  std::mutex setup_mu;  // one Setup at a time
  // One login or revocation at a time, so that requests refused together log in again once and
  // no login slips in between a revocation and the clearing of the token.
  std::mutex login_mu;
  mutable std::mutex mu;  // guards the members below up to the atomics
  std::shared_ptr<Api> api;
  std::shared_ptr<Queues> queues;
  AppRoleCreds creds;  // the credentials of the session, for logins by the renewal thread
  std::string realUrl;
  std::unique_ptr<platform::Logger> defaultLog;

  std::atomic<bool> isSetup{false};
  std::atomic<bool> doRenew{false};
  // Each start and each stop of renewal begins a new generation; a loop of an older one (one
  // abandoned by a stop's time-out) neither renews nor logs in again.
  std::atomic<std::uint64_t> renewGen{0};
  std::atomic<std::chrono::milliseconds::rep> renewalLoopMs{kRenewalLoop.count()};
  // The bound on requests in flight of the session's handle, also the width of parallel steps.
  std::atomic<std::uint32_t> maxInFlight{kDefaultMaxInFlight};
  std::atomic<platform::Logger*> log{nullptr};

  platform::Logger& Log() const {
    platform::Logger* l = log.load();
    return l ? *l : platform::Null();
  }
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
};

// Steps that the renewal thread runs on the state alone, so a Client object may go away while
// its loop still runs.
Status AuthState(Client::State& st);
// The hook of the session's API handle for a refused token: logs in again when `refused` is
// still the handle's token and Vault no longer knows it (a policy refusal keeps the session);
// true when the request should be sent once more.
bool ReloginAfterRefusal(Client::State& st, const Api& api, const std::string& refused);
Status RenewLoop(const std::shared_ptr<Client::State>& st, std::uint64_t gen);

// "<masked: N bytes>": how tokens and secret IDs appear in log entries.
std::string Masked(std::string_view secret);
// "1h0m0s", "15s", "1.5s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// "2024-01-31 13:45:00.5 +0000 UTC".
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace varnhold::vaultapp
