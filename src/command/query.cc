#include "command/query.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

#include "client/client.h"
#include "client/server_error.h"
#include "codec/dump.h"
#include "command/output.h"

namespace varnhold::command {
namespace {

// The query time limit (0 = wait for ever); absurdly large values mean "for ever" too.
std::chrono::seconds TimeoutOf(const Args& a) {
  constexpr std::uint64_t kForever = std::uint64_t{1} << 40;
  return std::chrono::seconds(a.Timeout >= kForever ? 0 : static_cast<std::int64_t>(a.Timeout));
}

// The process ends right after a run: a large result (100,000 roster entries) is handed to the
// operating system with the process instead of being freed entry by entry, which costs a tenth
// of the run. Only the latest result is held, so a process that runs many queries (the tests)
// holds at most one.
void KeepUntilExit(QueryResult result) {
  static auto* kept = new QueryResult();
  *kept = std::move(result);
}

// Puts back the factory's "not implemented" exit when the run ends, however it ends, so that
// the process-wide hook never refers to this run's locals afterwards.
class RestoreNotImplementedExit {
 public:
  RestoreNotImplementedExit() : saved_(client::NotImplementedExit) {}
  ~RestoreNotImplementedExit() { client::NotImplementedExit = std::move(saved_); }
  RestoreNotImplementedExit(const RestoreNotImplementedExit&) = delete;
  RestoreNotImplementedExit& operator=(const RestoreNotImplementedExit&) = delete;

 private:
  std::function<void()> saved_;
};

}  // namespace

int RunQuery(const Args& args, platform::Logger& log, RunEnv& env) {
  // 1. The client. The factory's "not implemented" exit becomes this run's orderly exit.
  RestoreNotImplementedExit restore;
  client::NotImplementedExit = [&env] {
    env.out << "Protocol currently not implemented.\n";
    env.out.flush();
    env.exits.Exit(1);
  };
  auto made = client::NewClient(args.Server, client::GetConnType(args.ConnType), {&log});
  if (!made) {
    log.Err("main: Received error when creating client.Client: {}", made.error().Text());
    env.exits.Fatal(made.error());
  }
  // Shared with the clean-up, which may run after this function's locals are gone (an
  // exception that escapes the run, such as bad_alloc while decoding, is ended by Run).
  std::shared_ptr<client::Client> c = std::move(*made);
  c->SetTimeout(TimeoutOf(args));

  // 2. Disconnect on every way out that runs clean-up.
  env.exits.Register([c] { (void)c->Disconnect(); });

  // 3. The query.
  QueryResult result;
  Error err;
  const std::string& pattern = args.SearchPtrn.Pattern;
  if (args.DataService == "roster") {
    auto r = c->GetRoster(args.RosterSearchType, pattern);
    if (r) {
      result = std::move(*r);
    } else {
      err = r.error();
      log.Err("main: Received error when performing client.Client.GetRoster ({}) for '{}': {}",
              args.RosterSearchType, pattern, err.Text());
    }
  } else if (args.DataService == "explain") {
    auto r = c->Explain(pattern);
    if (r) {
      result = std::move(*r);
    } else {
      err = r.error();
      log.Err("main: Received error when performing client.Client.Explain for '{}': {}", pattern,
              err.Text());
    }
  } else {
    auto r = c->GetMinion(pattern);
    if (r) {
      result = std::move(*r);
    } else {
      err = r.error();
      log.Err("main: Received error when performing client.Client.GetMinion for '{}': {}", pattern,
              err.Text());
    }
  }

  // 4. Errors: the server's are reported (status 1); any other is fatal.
  if (err) {
    if (const auto* srv = As<client::ServerError>(err)) {
      if (auto st = handleServerErrors(*srv, args.OutFile, args.OutFmt, log, env.out); !st) {
        log.Err("main: Failed to handle server errors: {}", st.error().Text());
        env.exits.Fatal(st.error());
      }
      env.exits.Exit(1);
    }
    env.exits.Fatal(err);
  }

  // 5. The result in the debug log, secrets masked by the dumper.
  if (log.Enabled(platform::Level::kDebug)) {
    std::visit(
        [&log](const auto& ref) {
          if constexpr (std::is_same_v<std::decay_t<decltype(ref)>, client::ExplanationRef>) {
            // Holds no secret: the server masked them.
            log.Debug("main: Results received: {} explained values.", ref ? ref->size() : 0);
          } else {
            log.Debug("main: Results received:\n{}",
                      ref ? codec::Dump(*ref) : codec::Dump(codec::Value()));
          }
        },
        result);
  }

  // 6. The out file.
  auto out = std::make_shared<OutFile>();
  if (args.OutFile) {
    auto opened = OpenOutFile(*args.OutFile);
    if (!opened) {
      if (opened.error().step == OpenStep::kOpen) {
        log.Err(
            "main: Received error when trying to open out file '{}' for creation via "
            "write-only: {}",
            *args.OutFile, opened.error().err.Text());
      } else {
        log.Err("main: Received error when applying explicit chmod to '{}': {}", *args.OutFile,
                opened.error().err.Text());
      }
      env.exits.Fatal(opened.error().err);
    }
    *out = std::move(*opened);
    env.exits.Register([out] { (void)out->Close(); });
  }

  // 7. The result (WriteResult closes the out file: a failing close is a failed write).
  if (auto st = WriteResult(result, args.OutFmt, out.get(), env.out, log); !st) {
    env.exits.Fatal(st.error());
  }

  // 8. Done: close, disconnect, and forget the clean-up that has now run.
  log.Debug("main: Done.");
  env.exits.RunCleanup();
  KeepUntilExit(std::move(result));
  return 0;
}

}  // namespace varnhold::command
