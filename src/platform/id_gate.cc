/*
 * Tracks the IDs inside under one mutex. Enter waits until its ID has left, and destroying a pass
 * removes its ID and wakes the waiters.
 */
#include "platform/id_gate.h"

namespace varnhold::platform {

IDGate::Pass IDGate::Enter(std::string_view id) {
  std::string key(id);
  {
    std::unique_lock lock(mu_);
    left_.wait(lock, [&] { return !inside_.contains(key); });
    inside_.insert(key);
  }
  return Pass(*this, std::move(key));
}

IDGate::Pass::~Pass() {
  {
    std::lock_guard lock(gate_.mu_);
    gate_.inside_.erase(id_);
  }
  // Wakes every waiter, whatever its ID; each one rechecks its own ID before entering.
  gate_.left_.notify_all();
}

}  // namespace varnhold::platform
