// The query run: the second half of the command-line run, after the arguments are parsed,
// resolved and validated. It creates the socket client, runs one query, writes the result or
// the server's error report, and returns the exit status (or ends the run through `Exits`).
//
// Thread-safety: single-threaded.
#pragma once

#include <ostream>

#include "command/args.h"
#include "command/exit.h"
#include "platform/logger.h"
#include "version/version.h"

namespace varnhold::command {

// What the run hands over besides the arguments and the logger.
struct RunEnv {
  std::ostream& out;  // standard output
  std::ostream& err;  // standard error
  Exits& exits;
  const version::BuildInfo& version;
};

// Returns the exit status of the run (0 on success), or ends it through env.exits.
int RunQuery(const Args& args, platform::Logger& log, RunEnv& env);

}  // namespace varnhold::command
