// The command-line run: parses the arguments, answers -h/-v/-V, sets up logging, resolves the
// server address and the out-file path, validates the arguments and hands over to the query
// run (command/query.h). Returns the process exit status: 0 (done, help, version), 1 (empty
// pattern, unsupported protocol, server errors), 2 (fatal stop).
//
// Thread-safety: one run per process; not reentrant (the version record is process-wide).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace varnhold::command {

// Where the default log sink looks for the journal and the syslog socket; tests point these
// elsewhere to force the file fallback.
struct RunOptions {
  std::string journal_socket = "/run/systemd/journal/socket";
  std::string syslog_socket = "/dev/log";
};

int Run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
        const RunOptions& opts = {});
int Run(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace varnhold::command
