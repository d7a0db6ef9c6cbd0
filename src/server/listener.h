// A Unix-socket listener that serves one request and one answer per connection.
//
// `Listener` binds the socket (a path, or "@name" in the abstract namespace; a socket file gets
// mode 0600 unless configured otherwise and optionally a group; a stale socket file left by a dead
// server is replaced, a live server or a non-socket file at the path is an error), then serves
// until `Stop` on a fixed set of worker threads. Each worker runs its own event loop over
// non-blocking sockets and accepts from the shared listening socket itself, so a waiting client
// costs no thread and adding clients does not add threads. At most `max_connections` are
// served at once (further clients wait in the kernel's backlog).
//
// A connection gets `read_timeout` to deliver its whole request, framed by the request's own
// length fields and capped at `max_request` bytes; a client that is too slow or too big is
// dropped. The peer's credentials are checked against the access policy; a refused peer gets
// `refused_answer` and nothing else. The handler's answer may come at once or later from another
// thread; it is then written within `write_timeout` for the whole answer, and the stream ended.
// On `Stop` no new client is taken and the running ones get at most `stop_timeout` to finish.
//
// Thread-safety: `Run` blocks on one thread; `Stop` and `SetAccess` may be called from any other
// thread (e.g. a signal-waiting thread). The handler is called from the workers at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "server/access.h"
#include "server/handler.h"

namespace varnhold::server {

struct ListenerOptions {
  std::string socket_path;
  mode_t socket_mode = 0600;
  std::optional<gid_t> socket_group{};
  std::size_t workers = 2;
  std::size_t max_connections = 64;
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds stop_timeout{10000};
  std::size_t max_request = 64 * 1024;
};

// What to do with a request. It may call `reply` before it returns or later, from any thread.
using RequestHandler = std::function<void(std::span<const std::uint8_t>, Reply)>;

// Why a request could not be read in full.
enum class ReadFailure : std::uint8_t { kNone, kTimeout, kTooLarge, kClosed };

// Hooks for logging; called on the worker threads.
struct ListenerEvents {
  std::function<void(ReadFailure)> read_failed;
  std::function<void(const PeerCred&)> refused;
  std::function<void(std::string_view)> failed;  // an unexpected error inside a worker
};

class Listener {
 public:
  Listener(ListenerOptions opts, RequestHandler handler, AnswerBytes refused_answer);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens; the socket file exists with its mode when this returns successfully.
  Status Bind();
  // Instead of Bind: serves on a listening Unix stream socket handed over by the service manager
  // (socket activation). The socket file is then the manager's: it is neither made nor removed.
  Status Adopt(int fd);
  // Serves until Stop; waits (bounded) for running connections, then removes the socket file.
  Status Run();
  void Stop();

  void SetAccess(AccessPolicy policy);
  void SetEvents(ListenerEvents events) { events_ = std::move(events); }

 private:
  class Worker;
  friend class Worker;

  std::shared_ptr<const AccessPolicy> Access() const;

  ListenerOptions opts_;
  RequestHandler handler_;
  AnswerBytes refused_answer_;
  AnswerBytes internal_answer_;  // for a handler that fails with an exception
  ListenerEvents events_;
  int listen_fd_ = -1;
  bool abstract_ = false;
  bool adopted_ = false;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards workers_
  mutable std::mutex access_mu_;
  std::shared_ptr<const AccessPolicy> access_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

// How far a request has arrived: `want` is the whole request's size once its header is in
// (with or without the leading checksum section), else the bytes needed to read the header.
// Sets `too_large` when the announced size exceeds `max_bytes`.
std::size_t RequestWant(std::span<const std::uint8_t> got, std::size_t max_bytes, bool& too_large);

}  // namespace varnhold::server
