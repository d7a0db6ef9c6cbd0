// Minion sources for the server's tests: records made in memory, a delay per ID, and a count of
// the lookups each ID received. Not part of the library (only *_test.cc files include it).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "server/minion_source.h"

namespace varnhold::server::testing {

// The smallest record the minion decoder takes.
inline std::string MinimalRecordJson(std::string_view id) {
  return "{\"ID\": \"" + std::string(id) +
         "\", \"vault\": {}, \"is_virtual\": true, \"netbox\": {}}";
}

// A remote-like source: nothing is at hand (TryGet says so), every Get takes its time.
class SlowSource final : public MinionSource {
 public:
  // `delays`: per-ID delay of Get; IDs not listed answer at once. `known`: the IDs it has.
  SlowSource(std::vector<std::string> known,
             std::map<std::string, std::chrono::milliseconds> delays)
      : known_(std::move(known)), delays_(std::move(delays)) {}

  Result<MinionEntryPtr> Get(std::string_view id) const override {
    {
      std::lock_guard lock(mu_);
      ++gets_[std::string(id)];
    }
    {
      std::unique_lock lock(mu_);
      if (held_ == id) {
        held_begun_ = true;
        held_cv_.notify_all();
        held_cv_.wait(lock, [&] { return released_; });
      }
    }
    if (auto it = delays_.find(std::string(id)); it != delays_.end()) {
      std::this_thread::sleep_for(it->second);
    }
    if (throw_on_ == id) throw std::runtime_error("source broke");
    if (throw_other_on_ == id) throw 42;
    if (fail_on_ == id) return Fail(Error::New("the service is down"));
    if (std::find(known_.begin(), known_.end(), id) == known_.end()) return MinionEntryPtr();
    auto rec = std::make_shared<datasources::Minion>();
    auto given = records_.find(std::string(id));
    if (!rec->UnmarshalJSON(given != records_.end() ? given->second : MinimalRecordJson(id))) {
      return MinionEntryPtr();
    }
    return NewMinionEntry(std::string(id), std::move(rec));
  }
  std::vector<std::string> List() const override { return known_; }

  int Gets(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = gets_.find(id);
    return it == gets_.end() ? 0 : it->second;
  }
  // Get of `id` waits, once begun, until Release; WaitHeldBegun waits for it to begin.
  void Hold(std::string id) {
    std::lock_guard lock(mu_);
    held_ = std::move(id);
  }
  void WaitHeldBegun() const {
    std::unique_lock lock(mu_);
    held_cv_.wait(lock, [&] { return held_begun_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    held_cv_.notify_all();
  }
  void ThrowOn(std::string id) { throw_on_ = std::move(id); }
  // Get of `id` throws something that is no std::exception.
  void ThrowOtherOn(std::string id) { throw_other_on_ = std::move(id); }
  // The source no longer knows `id`.
  void Forget(const std::string& id) { std::erase(known_, id); }
  // Get of `id` answers the error "the service is down".
  void FailOn(std::string id) { fail_on_ = std::move(id); }
  // Get of `id` answers this record (JSON) instead of the minimal one; call before sharing.
  void SetRecord(const std::string& id, std::string json) { records_[id] = std::move(json); }

 private:
  std::vector<std::string> known_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::string throw_on_;
  std::string throw_other_on_;
  std::string fail_on_;
  std::map<std::string, std::string> records_;
  mutable std::mutex mu_;
  mutable std::map<std::string, int> gets_;
  std::string held_;
  mutable bool held_begun_ = false;
  bool released_ = false;
  mutable std::condition_variable held_cv_;
};

}  // namespace varnhold::server::testing
