// The parsed command line (`Args`), its field tables (read by the debug dumper and the struct
// validator) and the option parser over it.
//
// Thread-safety: plain values; ParseArgs is not reentrant only in that it writes `args`.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "codec/record.h"
#include "platform/error.h"

namespace varnhold::command {

// The positional arguments.
struct SearchPtrn {
  std::string Pattern;
};

struct Args {
  std::string DataService = "inv";
  bool DoLog = false;
  std::string ConnType = "unix";
  std::optional<std::string> Server;
  std::string RosterSearchType = "literal";
  std::string OutFmt = "json";
  std::optional<std::string> OutFile;
  bool Version = false;
  bool DetailVersion = false;
  // Seconds allowed for connecting, sending and receiving; 0 waits for ever. Salt gives up on a
  // pillar command after a while, and a stuck server should not hold a master worker for ever.
  std::uint64_t Timeout = 0;
  ::varnhold::command::SearchPtrn SearchPtrn;
};

// What the parser decided.
enum class ParseOutcome {
  kOk,
  kQuit,   // help shown, or a "required" error: the run ends quietly with status 0
  kError,  // any other parser error: `error` holds the parser's text
};
struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kOk;
  std::string error;
};

// Parses `argv` (program name first) into `args`. The parser prints its own output: the help
// text to `out`, every error to `err`.
ParseResult ParseArgs(const std::vector<std::string>& argv, Args& args, std::ostream& out,
                      std::ostream& err);

}  // namespace varnhold::command

template <>
struct varnhold::codec::Record<varnhold::command::SearchPtrn> {
  static constexpr std::string_view kTypeName = "command.SearchPtrn";
  static constexpr auto kFields = std::tuple{
      F(&command::SearchPtrn::Pattern, "Pattern", {.validate = "required"}),
  };
};

template <>
struct varnhold::codec::Record<varnhold::command::Args> {
  using A = command::Args;
  static constexpr std::string_view kTypeName = "command.Args";
  static constexpr auto kFields = std::tuple{
      F(&A::DataService, "DataService"),
      F(&A::DoLog, "DoLog"),
      F(&A::ConnType, "ConnType", {.validate = "omitempty,oneof=unix http grpc tls"}),
      F(&A::Server, "Server",
        {.validate = "omitempty,unix_addr|hostname_rfc1123|ip|http_url|hostname_port"}),
      F(&A::RosterSearchType, "RosterSearchType"),
      F(&A::OutFmt, "OutFmt"),
      F(&A::OutFile, "OutFile"),
      F(&A::Version, "Version"),
      F(&A::DetailVersion, "DetailVersion"),
      F(&A::Timeout, "Timeout"),
      F(&A::SearchPtrn, "SearchPtrn", {.validate = "required"}),
  };
};
