/*
 * Implements level names, the shared null logger and MultiLogger, which keeps named sinks under a
 * mutex and hands each enabled entry to every sink in name order. Enabled is false for debug when
 * the switch is off, and also when no sink is registered or every sink discards all entries.
 */
#include "platform/logger.h"

namespace varnhold::platform {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARNING";
    case Level::kError:
      return "ERROR";
  }
  return "?";
}

Logger& Null() {
  // C++ initializes a function-local static once, even when it is first reached from several
  // threads.
  static NullLogger null;
  return null;
}

Status MultiLogger::AddSink(const std::string& name, std::unique_ptr<Sink> sink) {
  if (!sink) return Fail(Error::New(fmt::format("log sink {:?}: no sink given", name)));
  std::lock_guard lock(mu_);
  if (sinks_.contains(name)) {
    return Fail(Error::New(fmt::format("log sink {:?} already exists", name)));
  }
  sinks_.emplace(name, std::move(sink));
  return {};
}

Status MultiLogger::AddSink(const std::string& name, Result<std::unique_ptr<Sink>> sink) {
  if (!sink) return Fail(sink.error());
  return AddSink(name, std::move(*sink));
}

const Sink* MultiLogger::FindSink(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = sinks_.find(name);
  return it == sinks_.end() ? nullptr : it->second.get();
}

bool MultiLogger::Enabled(Level level) const {
  if (level == Level::kDebug && !debug_) return false;
  std::lock_guard lock(mu_);
  for (const auto& [name, sink] : sinks_) {
    if (!sink->DiscardsAll()) return true;
  }
  return false;
}

void MultiLogger::Write(Level level, const std::source_location& loc, std::string_view message) {
  // The entry only views prefix_ and message, so a sink must copy anything it keeps beyond this
  // call.
  LogEntry entry{level, prefix_, message, loc, std::chrono::system_clock::now()};
  std::lock_guard lock(mu_);
  for (auto& [name, sink] : sinks_) sink->Write(entry);
}

}  // namespace varnhold::platform
