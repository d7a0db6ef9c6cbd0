/*
 * Implements OneSlot with one mutex and condition variable: Post stores the value under the lock
 * and wakes one taker, Close marks the slot and wakes every taker, and TakeUntil waits for either.
 */
#include "vaultapp/slot.h"

namespace varnhold::vaultapp {

bool OneSlot::Post(bool value) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    value_ = value;
  }
  cv_.notify_one();
  return true;
}

std::optional<bool> OneSlot::TakeUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // With TryTake's minimum deadline, wait_until checks the predicate once and returns at once.
  cv_.wait_until(lock, deadline, [&] { return value_.has_value() || closed_; });
  // A value posted before Close is still handed out; only an empty, closed slot gives false.
  if (value_) {
    bool v = *value_;
    value_.reset();
    return v;
  }
  if (closed_) return false;
  return std::nullopt;
}

void OneSlot::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool OneSlot::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace varnhold::vaultapp
