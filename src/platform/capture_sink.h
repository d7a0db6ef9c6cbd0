// A log sink that keeps every message written to it, at every level, for tests that check what
// was (or was not) logged.
//
// Thread-safety: Write and Lines may run on many threads at once.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/logger.h"

namespace varnhold::platform {

class CaptureSink final : public Sink {
 public:
  void Write(const LogEntry& e) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(e.message);
  }
  std::string Describe() const override { return "capture"; }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace varnhold::platform
