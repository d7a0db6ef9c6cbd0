/*
 * Runs the command line as one flow and turns every way it ends into an exit status. Run wraps
 * RunFlow in a try block. RunFlow takes the arguments in order: parse, version, logger, pattern
 * check, address and out-file resolution, validation, then the query run. A stop requested through
 * Exits arrives as an ExitRequest, and its status is returned. Any other std::exception becomes a
 * fatal line, clean-up and status 2. Stdout is flushed on every path, quietly once a failure is
 * already in hand.
 */
#include "command/run.h"

#include <fmt/format.h>

#include "codec/dump.h"
#include "codec/validate.h"
#include "command/args.h"
#include "command/exit.h"
#include "command/query.h"
#include "conf/conf.h"
#include "platform/log_sinks.h"
#include "platform/logger.h"
#include "platform/path.h"
#include "platform/strings.h"
#include "version/version.h"

namespace varnhold::command {
namespace {

// These flags give each log line the date, time and full source path with line number, which the
// fallback-log test matches.
constexpr int kLogFlags = platform::kLogDate | platform::kLogTime | platform::kLogLongFile |
                          platform::kLogMsgPrefix;  // 75

// A stream that failed (and may throw on failure) must not throw again on the way out.
void FlushQuietly(std::ostream& out) {
  // Only stream failures are swallowed; anything else still propagates to the caller.
  try {
    out.flush();
  } catch (const std::ios_base::failure&) {
  }
}

// Returns 0 early for help and version; every failure leaves through exits rather than through a
// return value.
int RunFlow(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
            const RunOptions& opts, Exits& exits) {
  // 1-2: the parser prints help and its own errors.
  Args args;
  ParseResult parsed = ParseArgs(argv, args, out, err);
  if (parsed.outcome == ParseOutcome::kQuit) return 0;
  // The parser has already printed its own message; this only turns its text into the fatal stop
  // (status 2).
  if (parsed.outcome == ParseOutcome::kError) exits.Fatal(Error::New(parsed.error));

  // 3: version.
  auto [info, verr] = version::Version();
  // The process-wide record is stored before the error check, so it holds whatever Version
  // produced even when that call failed.
  version::Ver() = info;
  if (verr) exits.Fatal(verr);
  const version::BuildInfo& ver = version::Ver();
  // -v is checked first, so "-v -V" prints only the short version.
  if (args.Version) {
    out << ver.Short() << '\n';
    return 0;
  }
  if (args.DetailVersion) {
    out << ver.Detail() << '\n';
    return 0;
  }

  // 4: logging.
  platform::MultiLogger log("VHClient", true);
  Status added;
  if (args.DoLog) {
    platform::DefaultSinkOptions sink{.flags = kLogFlags,
                                      .candidates = {"./varnhold_client.log"},
                                      .journal_socket = opts.journal_socket,
                                      .syslog_socket = opts.syslog_socket};
    // With logging off a null sink is added instead, so later log calls need no checks and no log
    // file appears.
    added = log.AddSink("default", platform::NewDefaultSink(sink));
  } else {
    added = log.AddSink("default", platform::NewNullSink());
  }
  if (!added) exits.Fatal(added.error());

  // 5-7. The debug texts are only built for a log that takes them.
  const bool debug = log.Enabled(platform::Level::kDebug);
  if (debug) log.Debug("main: Version:\n{}", ver.Detail());
  // The blank-pattern message goes to stdout with status 1, matching the required-argument text
  // the tests expect.
  if (platform::IsBlank(args.SearchPtrn.Pattern)) {
    out << "the required argument `minion_pattern` was not provided\n";
    exits.Exit(1);
  }
  if (debug) log.Debug("main: Args before cleanup:\n{}", codec::Dump(args));

  // 8: the server address by connection type.
  const auto& listen = conf::DefaultConf.Listen;
  if (args.ConnType == "grpc") {
    if (!args.Server) {
      args.Server =
          fmt::format("https://{}:{}/", listen.Grpc.TlsSocketAddr, listen.Grpc.TlsSocketPort);
    }
  } else if (args.ConnType == "http") {
    if (!args.Server)
      args.Server = fmt::format("http://{}:{}/", listen.Http.Addr, listen.Http.Port);
  } else if (args.ConnType == "unix") {
    if (!args.Server) args.Server = std::string(listen.Socket.Path);
    // Even a given unix path is made absolute: "~/x.sock" expands under HOME, and "@vh" resolves
    // against the working directory.
    auto path = platform::CanonicalPath(*args.Server);
    if (!path) exits.Fatal(path.error());
    args.Server = *path;
  }

  // 9: the out file.
  if (args.OutFile) {
    // The out file is resolved here, e.g. "out/../res.json" becomes "<cwd>/res.json"; an empty
    // path fails with "empty path".
    auto path = platform::CanonicalPath(*args.OutFile);
    if (!path) {
      log.Err("main: Received error when canonizing args.OutFile ('{}'): {}", *args.OutFile,
              path.error().Text());
      exits.Fatal(path.error());
    }
    args.OutFile = *path;
  }

  // 10-11.
  if (debug) log.Debug("main: Args after cleanup:\n{}", codec::Dump(args));
  // Validation runs after resolution, so it checks the final addresses; an over-long socket path
  // fails here.
  if (Status ok = codec::Validate(args); !ok) {
    log.Err("main: Received error when validating arguments: {}", ok.error().Text());
    exits.Fatal(ok.error());
  }

  // env refers to this frame's locals and is valid only for the RunQuery call.
  RunEnv env{out, err, exits, ver};
  return RunQuery(args, log, env);
}

}  // namespace

int Run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
        const RunOptions& opts) {
  // Exits writes its fatal lines to err.
  Exits exits(err);
  try {
    int status = RunFlow(argv, out, err, opts, exits);
    // A throwing flush here is still inside the try, so it ends as a fatal stop with status 2.
    out.flush();
    return status;
  } catch (const ExitRequest& req) {
    FlushQuietly(out);
    return req.status;
  } catch (const std::exception& e) {
    // Nothing below is meant to throw; if something does, end like any other failure.
    exits.WriteFatalLine(e.what());
    // Clean-up registered by the query, such as disconnecting the client or closing the out file,
    // runs here because the escaping exception skipped the query's own RunCleanup.
    exits.RunCleanup();
    FlushQuietly(out);
    return 2;
  }
}

int Run(int argc, char** argv, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args;
  // A negative argc is treated as zero; argv[0] is kept, as the parser expects the program name
  // first.
  args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return Run(args, out, err);
}

}  // namespace varnhold::command
