#include "server/app.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "metrics/metrics.h"
#include "platform/log_sinks.h"
#include "platform/logger.h"
#include "platform/tasks.h"
#include "server/config.h"
#include "server/dir_source.h"
#include "server/events_endpoint.h"
#include "server/fetch_pool.h"
#include "server/handler.h"
#include "server/listener.h"
#include "server/log_text.h"
#include "server/metrics_endpoint.h"
#include "server/minion_cache.h"
#include "server/retirer.h"
#include "server/run_as.h"
#include "server/sources/settings.h"
#include "server/sources/source.h"
#include "version/version.h"

namespace varnhold::server {
namespace {

// Log lines on standard error: date, time, level, message; without the date and time when
// standard error is the journal, which stamps every line itself.
class StderrSink final : public platform::Sink {
 public:
  void Write(const platform::LogEntry& e) override {
    std::string line = platform::FormatLine(e, flags_);
    (void)!::write(2, line.data(), line.size());
  }
  std::string Describe() const override { return "stderr"; }

 private:
  const int flags_ = platform::IsJournalStream(2) ? 0 : platform::kLogDate | platform::kLogTime;
};

struct Overrides {
  std::string socket;
  std::string data_dir;
};

Result<ServerConfig> ReadConfig(const std::string& path, const Overrides& o) {
  auto cfg = LoadConfig(path);
  if (!cfg) return cfg;
  if (!o.socket.empty()) cfg->socket_path = o.socket;
  if (!o.data_dir.empty()) cfg->data_dir = o.data_dir;
  if (auto st = CheckSocketAccess(*cfg); !st) return Fail(st.error());
  if (cfg->workers == 0) cfg->workers = std::max(1u, std::thread::hardware_concurrency());
  return cfg;
}

// What answers queries under one configuration; a reload builds a new one and swaps it in.
class Serving {
 public:
  // The source ends on `retirer`'s thread, whichever thread lets go of it last.
  struct Current {
    std::shared_ptr<const QueryHandler> handler;
    // The source's cache of shared answers, which a change of a shared object drops from.
    std::weak_ptr<http::AnswerCache> answers;
  };

  static Result<Current> Build(const ServerConfig& cfg, FetchPool* pool, Retirer* retirer,
                               platform::Logger* log, std::string* serves) {
    std::shared_ptr<const MinionSource> source;
    std::weak_ptr<http::AnswerCache> answers;
    if (cfg.sources) {
      auto assembled = sources::AssembledSource::Start(
          *cfg.sources, log, std::chrono::duration_cast<std::chrono::milliseconds>(cfg.cache));
      if (!assembled) return Fail(assembled.error());
      answers = (*assembled)->SharedAnswers();
      source = std::move(*assembled);
      // Minions are asked for when needed, so there is no count to give.
      *serves = cfg.sources->licenses
                    ? "records assembled from NetBox, Vault and the licence service"
                    : "records assembled from NetBox and Vault";
    } else {
      auto dir = std::make_shared<DirMinionSource>(cfg.data_dir, log);
      if (auto st = dir->Load(); !st) return Fail(st.error());
      *serves = fmt::format("{} minions", dir->Size());
      source = std::move(dir);
    }
    source = retirer->Wrap(std::move(source), "a source no longer in use");
    auto cache = std::make_shared<MinionCache>(
        source, std::chrono::duration_cast<std::chrono::milliseconds>(cfg.cache), pool, log,
        std::chrono::duration_cast<std::chrono::milliseconds>(cfg.stale_if_error));
    if (!cfg.events_listen.empty()) cache->TrackChanges();
    return Current{std::make_shared<const QueryHandler>(std::move(cache),
                                                        RosterDefaults(cfg.roster), pool, log),
                   std::move(answers)};
  }

  // Every query takes the lock: the handler replaced is let go of after it.
  void Set(Current c) {
    {
      std::lock_guard lock(mu_);
      std::swap(current_, c);
    }
    c.handler.reset();
  }
  std::shared_ptr<const QueryHandler> Get() const {
    std::lock_guard lock(mu_);
    return current_.handler;
  }

  // Drops what a NetBox change concerns: the shared answer first, so that no lookup after this
  // reads it again, then the records. Gives the number of records dropped.
  std::size_t Forget(const NetBoxChange& change) const {
    Current now;
    {
      std::lock_guard lock(mu_);
      now = current_;
    }
    if (!now.handler) return 0;
    if (auto answers = now.answers.lock(); answers && !change.shared_path.empty()) {
      answers->DropPath(change.shared_path);
    }
    return now.handler->Minions().Forget(
        {.minions = change.minions, .refs = change.refs, .unnamed = change.unnamed});
  }

 private:
  mutable std::mutex mu_;
  Current current_;
};

// Settings that only a restart changes.
bool SameListening(const ServerConfig& a, const ServerConfig& b) {
  return a.socket_path == b.socket_path && a.socket_mode == b.socket_mode &&
         a.socket_group == b.socket_group && a.workers == b.workers &&
         a.max_connections == b.max_connections && a.read_timeout == b.read_timeout &&
         a.write_timeout == b.write_timeout && a.max_request_bytes == b.max_request_bytes &&
         a.fetch_threads == b.fetch_threads && a.fanout_threads == b.fanout_threads &&
         a.stop_timeout == b.stop_timeout && a.metrics_listen == b.metrics_listen;
}

// The listening socket passed by the service manager (LISTEN_PID is this process, LISTEN_FDS
// at least 1: the first passed descriptor, 3), or -1. The variables are removed so that nothing
// started later takes them for its own.
int PassedSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  const bool mine =
      pid != nullptr && fds != nullptr && std::atol(pid) == ::getpid() && std::atoi(fds) >= 1;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return mine ? 3 : -1;
}

}  // namespace

int Main(int argc, char** argv) {
  CLI::App app{"varnhold-server: answers Varnhold inventory and roster queries on a Unix socket."};
  std::string config_path;
  Overrides overrides;
  bool verbose = false;
  bool check_only = false;
  app.add_option("-c,--config", config_path, "The TOML configuration file.")->required();
  app.add_option("-s,--socket", overrides.socket,
                 "Listen on this socket instead of the configured one.");
  app.add_option("-d,--data-dir", overrides.data_dir,
                 "Read minion records from this directory instead.");
  app.add_flag("-l,--debug", verbose, "Log debug messages too.");
  std::string check_user;
  auto* check_flag =
      app.add_flag("--check-config", check_only, "Check the configuration file and exit.");
  app.add_option("-u,--user", check_user,
                 "With --check-config: check as this user, as the service will run (default "
                 "when run as root: the service's user varnhold, where it exists).")
      ->needs(check_flag);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  platform::MultiLogger log("varnhold-server: ", verbose);
  (void)log.AddSink("stderr", std::unique_ptr<platform::Sink>(std::make_unique<StderrSink>()));

  if (check_only) {
    // Files, groups and ports as the server's user meets them, not as root does.
    const std::string as = UserToCheckAs(check_user);
    if (!as.empty()) {
      if (auto st = BecomeUser(as); !st) {
        log.Err("server.Main: {}", st.error().Text());
        return 1;
      }
      log.Info("server.Main: Checking as the user {}.", as);
    }
  }
  auto cfg = ReadConfig(config_path, overrides);
  if (!cfg) {
    log.Err("server.Main: {}", cfg.error().Text());
    return check_only ? 1 : 2;
  }
  if (check_only) {
    if (auto st = CheckSocketReach(*cfg); !st) {
      log.Err("server.Main: {}", st.error().Text());
      return 1;
    }
  }
  // Bound here so that a port in use fails the check as it would fail the start.
  std::unique_ptr<MetricsEndpoint> metrics_endpoint;
  if (!cfg->metrics_listen.empty()) {
    auto bound = MetricsEndpoint::Bind(cfg->metrics_listen);
    if (!bound && check_only && ServedByVarnhold(cfg->metrics_listen)) {
      // The running server of this configuration, for instance, checked before a reload.
      log.Info(
          "server.Main: server.metrics_listen {} is in use by a running varnhold-server: fine.",
          cfg->metrics_listen);
    } else if (!bound) {
      log.Err("server.Main: {}", bound.error().Text());
      return check_only ? 1 : 2;
    } else {
      metrics_endpoint = std::move(*bound);
    }
  }
  std::unique_ptr<EventsEndpoint> events_endpoint;
  if (!cfg->events_listen.empty()) {
    auto bound = EventsEndpoint::Bind(cfg->events_listen);
    if (!bound) {
      log.Err("server.Main: {}", bound.error().Text());
      return check_only ? 1 : 2;
    }
    events_endpoint = std::move(*bound);
  }
  if (check_only) {
    if (cfg->sources) {
      for (const std::string& note : cfg->sources->notes) log.Info("server.Main: {}", note);
    }
    std::printf("%s: configuration OK\n", config_path.c_str());
    return 0;
  }

  // Signals are taken by one waiting thread, never by the workers.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (metrics_endpoint) {
    metrics::SetBuildVersion(version::Version().info.Short());
    metrics::Enable(true);
    if (auto st = metrics_endpoint->Start(); !st) {
      log.Err("server.Main: {}", st.error().Text());
      return 2;
    }
    log.Info("server.Main: Serving metrics on http://{}/metrics.", metrics_endpoint->Address());
  }

  // Set before any source starts: every fan-out of the process runs on these threads.
  platform::SetTaskPoolSize(cfg->fanout_threads);
  // Made before the fetch threads and the sources, ended after them.
  auto retirer = Retirer::Start(&log);
  if (!retirer) {
    log.Err("server.Main: {}", retirer.error().Text());
    return 2;
  }
  // Each connection queues at most one lookup, so the queue never needs more room than this.
  auto pool = FetchPool::Start(cfg->fetch_threads, cfg->max_connections * 2, &log);
  if (!pool) {
    log.Err("server.Main: {}", pool.error().Text());
    return 2;
  }
  Serving serving;
  std::string serves;
  auto first = Serving::Build(*cfg, pool->get(), retirer->get(), &log, &serves);
  if (!first) {
    log.Err("server.Main: {}", first.error().Text());
    return 2;
  }
  serving.Set(std::move(*first));
  if (events_endpoint) {
    events_endpoint->SetSecret(cfg->sources->webhook_secret);
    if (auto st = events_endpoint->Start(
            [&serving](const NetBoxChange& change) { return serving.Forget(change); }, &log);
        !st) {
      log.Err("server.Main: {}", st.error().Text());
      return 2;
    }
    log.Info("server.Main: Taking NetBox webhooks on http://{}/netbox.",
             events_endpoint->Address());
  }

  Listener listener(
      {.socket_path = cfg->socket_path,
       .socket_mode = cfg->socket_mode,
       .socket_group = cfg->socket_group,
       .workers = cfg->workers,
       .max_connections = cfg->max_connections,
       .read_timeout = cfg->read_timeout,
       .write_timeout = cfg->write_timeout,
       .stop_timeout = cfg->stop_timeout,
       .max_request = cfg->max_request_bytes},
      [&serving](std::span<const std::uint8_t> req, Reply reply) {
        serving.Get()->Handle(req, std::move(reply));
      },
      Answer("error", "access denied"));
  listener.SetAccess(cfg->access);
  listener.SetEvents({
      .read_failed =
          [&log](ReadFailure why) {
            const char* what = why == ReadFailure::kTimeout ? "sent no complete request in time"
                               : why == ReadFailure::kTooLarge
                                   ? "announced a request over the size limit"
                                   : "closed before sending a request";
            log.Warning("server.Listener: Dropped a client that {}.", what);
          },
      .refused =
          [&log](const PeerCred& peer) {
            metrics::CountQuery(metrics::QueryKind::kOther, metrics::QueryOutcome::kRefusedPeer,
                                {});
            log.Warning("server.Listener: Refused a client with uid {} (pid {}).", peer.uid,
                        peer.pid);
          },
      .failed = [&log](std::string_view what) { log.Err("server.Listener: {}", ForLog(what)); },
  });
  const int passed = PassedSocket();
  if (auto st = passed >= 0 ? listener.Adopt(passed) : listener.Bind(); !st) {
    log.Err("server.Main: {}", st.error().Text());
    return 2;
  }
  log.Info("server.Main: Listening on {} with {}, {} workers.",
           passed >= 0 ? std::string("the socket passed by the service manager")
                       : "'" + cfg->socket_path + "'",
           serves, cfg->workers);

  auto reload = [&] {
    auto next = ReadConfig(config_path, overrides);
    if (!next) {
      log.Err("server.Main: Reload failed, keeping the running configuration: {}",
              next.error().Text());
      return false;
    }
    std::string now_serves;
    auto handler = Serving::Build(*next, pool->get(), retirer->get(), &log, &now_serves);
    if (!handler) {
      log.Err("server.Main: Reload failed, keeping the running configuration: {}",
              handler.error().Text());
      return false;
    }
    if (next->events_listen != cfg->events_listen) {
      log.Warning("server.Main: server.events_listen takes effect at the next start.");
    }
    if (!SameListening(*cfg, *next)) {
      log.Warning(
          "server.Main: Socket, thread, limit and metrics settings take effect at the next start.");
    }
    // Requests already running finish on the old handler, whose source then ends on the
    // retirer's thread. Its records stay as stale stand-ins for the new sources' failures.
    handler->handler->Minions().CarryOver(serving.Get()->Minions());
    serving.Set(std::move(*handler));
    if (events_endpoint) {
      events_endpoint->SetSecret(next->sources ? next->sources->webhook_secret : std::string());
    }
    listener.SetAccess(next->access);
    log.Info("server.Main: Reloaded the configuration with {}.", now_serves);
    return true;
  };
  std::thread waiter([&] {
    for (;;) {
      int sig = 0;
      if (sigwait(&sigs, &sig) != 0) continue;
      if (sig == SIGHUP) {
        // Nothing a reload meets may end the process: the running configuration stays.
        bool reloaded = false;
        try {
          reloaded = reload();
        } catch (const std::exception& e) {
          log.Err("server.Main: Reload failed, keeping the running configuration: {}", e.what());
        } catch (...) {
          log.Err("server.Main: Reload failed, keeping the running configuration.");
        }
        metrics::CountReload(reloaded);
        continue;
      }
      log.Info("server.Main: Stopping on signal {}.", sig);
      listener.Stop();
      return;
    }
  });
  auto st = listener.Run();
  if (!st) pthread_kill(waiter.native_handle(), SIGTERM);  // Run gave up on its own
  waiter.join();
  events_endpoint.reset();  // no change is applied to what is being let go of
  serving.Set({});
  const auto stop_by = std::chrono::steady_clock::now() + cfg->stop_timeout;
  if (!(*pool)->Stop(cfg->stop_timeout)) {
    // A source lookup is still running and may touch what returning would free.
    log.Warning("server.Main: Leaving source lookups that did not finish in time.");
    ::_exit(st ? 0 : 2);
  }
  // Every source has been let go of now; each revokes its Vault token as it ends.
  const auto left =
      std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 stop_by - std::chrono::steady_clock::now()));
  if (!(*retirer)->Stop(left)) {
    log.Warning("server.Main: Leaving sources that did not end in time.");
    ::_exit(st ? 0 : 2);
  }
  if (!st) {
    log.Err("server.Main: {}", st.error().Text());
    return 2;
  }
  return 0;
}

}  // namespace varnhold::server
