// The two ways the command-line run ends the process, and the clean-up registry.
//
//   Exit(status)  orderly exit: the run ends at once with status 0 or 1; registered clean-up
//                 does NOT run (the normal end of a run calls RunCleanup itself first).
//   Fatal(err)    fatal stop: one line "YYYY/MM/DD HH:MM:SS <error text>" (local time) on
//                 standard error, then the registered clean-up runs (last registered first),
//                 and the run ends with status 2.
//
// Both unwind to command::Run by throwing ExitRequest, which Run turns into its return value;
// main returns that value. So the run stays testable in-process. Code between a call to Exit or
// Fatal and Run must not swallow the exception (no catch (...) without rethrow).
//
// Thread-safety: single-threaded, like the run it serves.
#pragma once

#include <functional>
#include <ostream>
#include <vector>

#include "platform/error.h"

namespace varnhold::command {

struct ExitRequest {
  int status;
};

class Exits {
 public:
  explicit Exits(std::ostream& err) : err_(err) {}

  // Registers `fn` to run on a fatal stop (or at RunCleanup).
  void Register(std::function<void()> fn) { cleanup_.push_back(std::move(fn)); }
  // Runs the registered clean-up, last registered first, and forgets it.
  void RunCleanup();

  [[noreturn]] void Exit(int status);
  [[noreturn]] void Fatal(const Error& err);
  // The fatal-stop line without throwing; for Run itself.
  void WriteFatalLine(std::string_view text);

 private:
  std::ostream& err_;
  std::vector<std::function<void()>> cleanup_;
};

}  // namespace varnhold::command
