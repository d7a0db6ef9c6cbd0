// OneSlot: a queue of booleans with room for one value, through which the renewal loop, its
// stopper and the library's user signal each other.
//
// Posting never blocks: a value posted to a full slot replaces the one waiting there (the
// latest signal is the one that counts), and a post to a closed slot is dropped. Taking waits
// for a value, up to a time-out; a closed, empty slot gives false at once, like a closed
// channel gives its zero value.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace varnhold::vaultapp {

class OneSlot {
 public:
  // False when the slot is closed (the value is dropped).
  bool Post(bool value);
  // The value, or false at once when closed and empty; nullopt when `deadline` passes first.
  std::optional<bool> TakeUntil(std::chrono::steady_clock::time_point deadline);
  std::optional<bool> TakeFor(std::chrono::steady_clock::duration wait) {
    return TakeUntil(std::chrono::steady_clock::now() + wait);
  }
  // A value waiting now, without blocking.
  std::optional<bool> TryTake() { return TakeUntil(std::chrono::steady_clock::time_point::min()); }
  void Close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> value_;
  bool closed_ = false;
};

}  // namespace varnhold::vaultapp
