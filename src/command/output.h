// Result output and the server-error report of the `varnhold` run.
//
// The result (a minion record, a roster map or an explained record; any may be absent, which
// writes null) goes out as JSON (two spaces per level; roster IDs in ascending byte order), YAML,
// or the debug dump (for an explained record its own debug form, datasources/explain.h), to the
// out file (bytes exactly as encoded) or to standard output (followed by one newline). Large
// results stream to the file descriptor; no second full copy is made.
//
// Out files are opened write-only, created with mode 0600 and truncated, and set to 0600 even
// when they existed with other permissions: results hold secrets, and a shorter result must not
// leave the tail of an older one behind.
//
// Every failure is logged at error level with its "main: " or "handleServerErrors: " message and
// returned; the caller ends the run.
//
// Thread-safety: none needed; the run is single-threaded.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "client/client.h"
#include "client/server_error.h"
#include "platform/error.h"
#include "platform/logger.h"

namespace varnhold::command {

using QueryResult = std::variant<client::MinionRef, client::RosterMapRef, client::ExplanationRef>;

// An open out file; closes on destruction.
class OutFile {
 public:
  OutFile() = default;
  OutFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OutFile() { Close(); }
  OutFile(OutFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  OutFile& operator=(OutFile&& o) noexcept;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool open() const { return fd_ >= 0; }
  Status Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Where an out-file failure happened, so the caller can log the message of its own step.
enum class OpenStep { kOpen, kChmod };
struct OpenError {
  OpenStep step;
  Error err;
};

// Opens `path` write-only, creating it (0600) and truncating it, then sets mode 0600.
tl::expected<OutFile, OpenError> OpenOutFile(const std::string& path);

// Writes `result` in `outFmt` ("json", "yaml" or "debug") to `out` when it is open, and closes
// it (a failing close fails like a failing write), else to `stdout_stream` (std::cout is
// bypassed for the process's descriptor 1, so that a large result streams without a full copy).
// Logs its own failures.
Status WriteResult(const QueryResult& result, std::string_view outFmt, OutFile* out,
                   std::ostream& stdout_stream, platform::Logger& log);

// The server-error report (json, yaml or debug) to `outFile` when given, else `stdout_stream`.
Status handleServerErrors(const client::ServerError& srvErr,
                          const std::optional<std::string>& outFile, std::string_view outFmt,
                          platform::Logger& log, std::ostream& stdout_stream);

}  // namespace varnhold::command
