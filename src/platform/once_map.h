// OnceMap: one answer per key for the length of one piece of work (one lookup), made by the first
// caller that asks for the key. Callers that ask while it is being made wait for it: the maker is
// already running on its own thread, so this never waits for a task that has not started.
//
// Thread-safety: Get may run on many threads at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace varnhold::platform {

template <class Value>
class OnceMap {
 public:
  template <class Make>
  Value Get(const std::string& key, Make&& make) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu_);
      auto& kept = slots_[key];
      if (!kept) kept = std::make_shared<Slot>();
      slot = kept;
    }
    std::call_once(slot->once, [&] { slot->value.emplace(make()); });
    return *slot->value;
  }

 private:
  struct Slot {
    std::once_flag once;
    std::optional<Value> value;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace varnhold::platform
