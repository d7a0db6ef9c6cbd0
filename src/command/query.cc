#include "command/query.h"

#include <chrono>
#include <cstdint>
#include <memory>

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

}  // namespace

int RunQuery(const Args& args, platform::Logger& log, RunEnv& env) {
  // 1. The client. The factory's "not implemented" exit becomes this run's orderly exit.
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
  std::unique_ptr<client::Client> c = std::move(*made);
  c->SetTimeout(TimeoutOf(args));

  // 2. Disconnect on every way out that runs clean-up.
  env.exits.Register([&c] {
    if (c) (void)c->Disconnect();
  });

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
  } else {
    auto r = c->GetMinion(pattern);
    if (r) {
      result = std::move(*r);
    } else {
      err = r.error();
      log.Err("main: Received error when performing client.Client.GetMinion for '{}': {}",
              pattern, err.Text());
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
          log.Debug("main: Results received:\n{}",
                    ref ? codec::Dump(*ref) : codec::Dump(codec::Value()));
        },
        result);
  }

  // 6. The out file.
  OutFile out;
  if (args.OutFile) {
    auto opened = OpenOutFile(*args.OutFile);
    if (!opened) {
      if (opened.error().step == OpenStep::kOpen) {
        log.Err("main: Received error when trying to open out file '{}' for creation via "
                "write-only: {}",
                *args.OutFile, opened.error().err.Text());
      } else {
        log.Err("main: Received error when applying explicit chmod to '{}': {}", *args.OutFile,
                opened.error().err.Text());
      }
      env.exits.Fatal(opened.error().err);
    }
    out = std::move(*opened);
    env.exits.Register([&out] { (void)out.Close(); });
  }

  // 7. The result.
  if (auto st = WriteResult(result, args.OutFmt, &out, env.out, log); !st) {
    env.exits.Fatal(st.error());
  }

  // 8. Done: close, disconnect, and forget the clean-up that has now run.
  log.Debug("main: Done.");
  env.exits.RunCleanup();
  return 0;
}

}  // namespace varnhold::command
