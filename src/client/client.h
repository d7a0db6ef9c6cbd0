// The server client: one interface for talking to the Varnhold server, the factory that picks the
// implementation by connection type, and the connection-type helper.
//
// Only the Unix-socket client exists. For "tls", "grpc" and "http" the factory prints
// "Protocol currently not implemented." and ends the process with status 1: the one place in the
// library that ends the process (see `NotImplementedExit`).
//
// Thread-safety: a client is used by one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datasources/explain.h"
#include "datasources/minion.h"
#include "datasources/roster.h"
#include "platform/error.h"
#include "platform/logger.h"

namespace varnhold::client {

// A connection type: "unix", "tls", "grpc" or "http".
using clientType = std::string;

// Query results: the decoded record or map, or none (the server sent the JSON literal null).
using MinionRef = std::shared_ptr<datasources::Minion>;
using RosterMapRef = std::shared_ptr<datasources::RosterMap>;
using ExplanationRef = std::shared_ptr<datasources::Explanation>;

class Client {
 public:
  virtual ~Client() = default;
  // Replaces the client's logger (not owned; must outlive the client). Null: discard everything.
  virtual void AddLogger(platform::Logger* l) = 0;
  virtual Status Connect() = 0;
  virtual Status Disconnect() = 0;
  // A failure answer comes back as an error carrying a ServerError (server_error.h).
  virtual Result<MinionRef> GetMinion(std::string_view minionId) = 0;
  virtual Result<RosterMapRef> GetRoster(std::string_view searchType,
                                         std::string_view searchPattern) = 0;
  // The minion's explained record (datasources/explain.h); a server that does not know the
  // query answers with an error, returned as for GetMinion.
  virtual Result<ExplanationRef> Explain(std::string_view minionId) = 0;
  // Bounds connect, send and receive; 0 waits for ever (the default).
  virtual void SetTimeout(std::chrono::seconds t) = 0;
};

// Lower-cases `proto`; "tls", "grpc" and "http" map to themselves, anything else to "unix".
clientType GetConnType(std::string_view proto);

// `dest`: the server address (absent: the default socket path). The client gets the first
// non-null logger of `loggers`, else a null logger. Unknown types fail with errs::ErrInvalidProto.
Result<std::unique_ptr<Client>> NewClient(const std::optional<std::string>& dest,
                                          const clientType& connType,
                                          const std::vector<platform::Logger*>& loggers = {});

// What the factory does for the types that are not implemented. The default prints the message
// to standard output and exits with status 1; the command line installs its own orderly exit
// (same text, same status) so that the run stays testable in-process.
extern std::function<void()> NotImplementedExit;

}  // namespace varnhold::client
