#include "server/app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "platform/log_sinks.h"
#include "platform/logger.h"
#include "server/config.h"
#include "server/dir_source.h"
#include "server/handler.h"
#include "server/listener.h"

namespace varnhold::server {
namespace {

// Log lines on standard error: date, time, level, message.
class StderrSink final : public platform::Sink {
 public:
  void Write(const platform::LogEntry& e) override {
    std::string line = platform::FormatLine(e, platform::kLogDate | platform::kLogTime);
    (void)!::write(2, line.data(), line.size());
  }
  std::string Describe() const override { return "stderr"; }
};

}  // namespace

int Main(int argc, char** argv) {
  CLI::App app{"varnhold-server: answers Varnhold inventory and roster queries on a Unix socket."};
  std::string config_path, socket_override, data_override;
  bool verbose = false;
  app.add_option("-c,--config", config_path, "The TOML configuration file.")->required();
  app.add_option("-s,--socket", socket_override, "Listen on this socket instead of the configured one.");
  app.add_option("-d,--data-dir", data_override, "Read minion records from this directory instead.");
  app.add_flag("-l,--debug", verbose, "Log debug messages too.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  platform::MultiLogger log("varnhold-server: ", verbose);
  (void)log.AddSink("stderr", std::unique_ptr<platform::Sink>(std::make_unique<StderrSink>()));

  auto cfg = LoadConfig(config_path);
  if (!cfg) {
    log.Err("server.Main: {}", cfg.error().Text());
    return 2;
  }
  if (!socket_override.empty()) cfg->socket_path = socket_override;
  if (!data_override.empty()) cfg->data_dir = data_override;

  // Signals are taken by one waiting thread, never by the workers.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto source = std::make_shared<DirMinionSource>(cfg->data_dir, &log);
  if (auto st = source->Load(); !st) {
    log.Err("server.Main: {}", st.error().Text());
    return 2;
  }
  QueryHandler handler(source, RosterDefaults(cfg->roster), &log);
  Listener listener(
      {.socket_path = cfg->socket_path,
       .socket_mode = cfg->socket_mode,
       .max_connections = cfg->max_connections,
       .read_timeout = cfg->read_timeout,
       .max_request = cfg->max_request_bytes},
      [&handler](std::span<const std::uint8_t> req) { return handler.Handle(req); });
  listener.OnReadFailure([&log](ReadFailure why) {
    const char* what = why == ReadFailure::kTimeout    ? "sent no complete request in time"
                       : why == ReadFailure::kTooLarge ? "announced a request over the size limit"
                                                       : "closed before sending a request";
    log.Warning("server.Listener: Dropped a client that {}.", what);
  });
  if (auto st = listener.Bind(); !st) {
    log.Err("server.Main: {}", st.error().Text());
    return 2;
  }
  log.Info("server.Main: Listening on '{}' with {} minions.", cfg->socket_path, source->Size());

  std::thread waiter([&] {
    for (;;) {
      int sig = 0;
      if (sigwait(&sigs, &sig) != 0) continue;
      if (sig == SIGHUP) {
        if (auto st = source->Load(); !st) log.Err("server.Main: {}", st.error().Text());
        continue;
      }
      log.Info("server.Main: Stopping on signal {}.", sig);
      listener.Stop();
      return;
    }
  });
  auto st = listener.Run();
  waiter.join();
  if (!st) {
    log.Err("server.Main: {}", st.error().Text());
    return 2;
  }
  return 0;
}

}  // namespace varnhold::server
