// Logger: the interface through which every package logs. Debug, Info, Warning and Err take a
// fmt format string (checked at compile time) and its values, and capture the source location
// of the call, which sinks may print. Messages begin with the dotted place of the code
// ("client.SocketClient.Connect: ...").
//
// Implementations here:
//   NullLogger   discards everything (records that take a logger fall back to it).
//   MultiLogger  a prefix, a debug switch and named sinks (see log_sinks.h for the sinks).
//
// Formatting is skipped when a logger would drop the entry; callers that build an expensive
// argument (a dump of a record) should check `Enabled(Level::kDebug)` first.
//
// Thread-safety: every Logger here may be used from several threads at once; MultiLogger
// serialises writes to its sinks.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error.h"

namespace varnhold::platform {

enum class Level { kDebug, kInfo, kWarning, kError };

// "DEBUG", "INFO", "WARNING", "ERROR".
std::string_view LevelName(Level level);

// A format string together with the place of the call that passed it.
template <class... Args>
struct FormatAt {
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatAt(const S& s,  // NOLINT: implicit, so calls read log.Debug("...", x)
                     std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

class Logger {
 public:
  virtual ~Logger() = default;

  template <class... A>
  void Debug(FormatAt<std::type_identity_t<A>...> f, A&&... a) {
    Emit(Level::kDebug, f.loc, f.fmt, fmt::make_format_args(a...));
  }
  template <class... A>
  void Info(FormatAt<std::type_identity_t<A>...> f, A&&... a) {
    Emit(Level::kInfo, f.loc, f.fmt, fmt::make_format_args(a...));
  }
  template <class... A>
  void Warning(FormatAt<std::type_identity_t<A>...> f, A&&... a) {
    Emit(Level::kWarning, f.loc, f.fmt, fmt::make_format_args(a...));
  }
  template <class... A>
  void Err(FormatAt<std::type_identity_t<A>...> f, A&&... a) {
    Emit(Level::kError, f.loc, f.fmt, fmt::make_format_args(a...));
  }

  // False when entries of this level are dropped anyway.
  virtual bool Enabled(Level level) const = 0;

 protected:
  // Receives the formatted message of an enabled level.
  virtual void Write(Level level, const std::source_location& loc, std::string_view message) = 0;

 private:
  void Emit(Level level, const std::source_location& loc, fmt::string_view f,
            fmt::format_args args) {
    if (!Enabled(level)) return;
    Write(level, loc, fmt::vformat(f, args));
  }
};

class NullLogger final : public Logger {
 public:
  bool Enabled(Level) const override { return false; }

 protected:
  void Write(Level, const std::source_location&, std::string_view) override {}
};

// A process-wide null logger for records constructed without one.
Logger& Null();

// One entry as a sink receives it.
struct LogEntry {
  Level level;
  std::string_view prefix;
  std::string_view message;
  std::source_location loc;
  std::chrono::system_clock::time_point time;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const LogEntry& entry) = 0;
  // A short description ("journal", "syslog /dev/log", "file ./x.log", "stderr", "null").
  virtual std::string Describe() const = 0;
  // True for a sink that drops every entry, so the logger can skip formatting.
  virtual bool DiscardsAll() const { return false; }
};

class MultiLogger final : public Logger {
 public:
  MultiLogger(std::string prefix, bool debug) : prefix_(std::move(prefix)), debug_(debug) {}

  // Adds `sink` under `name`; fails when the name is taken or the sink is missing.
  Status AddSink(const std::string& name, std::unique_ptr<Sink> sink);
  // Convenience for a sink factory's result: its error is passed up unchanged.
  Status AddSink(const std::string& name, Result<std::unique_ptr<Sink>> sink);
  // Nullptr when there is no sink of that name.
  const Sink* FindSink(const std::string& name) const;

  bool Enabled(Level level) const override;

 protected:
  void Write(Level level, const std::source_location& loc, std::string_view message) override;

 private:
  std::string prefix_;
  bool debug_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Sink>> sinks_;
};

}  // namespace varnhold::platform
