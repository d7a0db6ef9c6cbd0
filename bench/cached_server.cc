// The server's serving path for records held in its cache: the real listener, handler, cache and
// fetch threads in front of a folder of records that is made to look like a remote source (no
// record is at hand until fetched once), so every lookup after the first is a cache hit.
//
//   cached_server SOCKET DATA_DIR      (stops on SIGTERM or SIGINT)
#include <signal.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "server/dir_source.h"
#include "server/fetch_pool.h"
#include "server/handler.h"
#include "server/listener.h"
#include "server/minion_cache.h"

namespace {

using namespace varnhold::server;

class RemoteLike final : public MinionSource {
 public:
  explicit RemoteLike(std::shared_ptr<DirMinionSource> inner) : inner_(std::move(inner)) {}
  varnhold::Result<MinionEntryPtr> Get(std::string_view id) const override {
    return inner_->Get(id);
  }
  std::vector<std::string> List() const override { return inner_->List(); }

 private:
  std::shared_ptr<DirMinionSource> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cached_server SOCKET DATA_DIR\n");
    return 2;
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto dir = std::make_shared<DirMinionSource>(argv[2], nullptr);
  if (!dir->Load()) return 1;
  auto pool = FetchPool::Start(16, 1024, nullptr);
  if (!pool) return 1;
  auto cache = std::make_shared<MinionCache>(std::make_shared<RemoteLike>(dir),
                                             std::chrono::seconds(60), pool->get(), nullptr);
  auto handler = std::make_shared<QueryHandler>(cache, RosterDefaults(), pool->get(), nullptr);
  Listener listener(
      {.socket_path = argv[1],
       .workers = std::max(1u, std::thread::hardware_concurrency()),
       .max_connections = 64},
      [handler](std::span<const std::uint8_t> req, Reply reply) {
        handler->Handle(req, std::move(reply));
      },
      Answer("error", "access denied"));
  if (!listener.Bind()) return 1;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    listener.Stop();
  });
  auto st = listener.Run();
  waiter.join();
  (*pool)->Stop(std::chrono::seconds(5));
  return st ? 0 : 1;
}
