// A Unix-socket listener that serves one request and one answer per connection.
//
// `Listener` binds the socket (mode 0600 unless configured otherwise; a stale socket file left by
// a dead server is replaced, a live server or a non-socket file at the path is an error), then
// accepts connections until `Stop`. Each connection runs on its own thread, at most
// `max_connections` at once (further clients wait in the kernel's backlog). A connection gets
// `read_timeout` to deliver its whole request, framed by the request's own length fields and
// capped at `max_request` bytes; a client that is too slow or too big is dropped, and nothing
// it does affects other connections. The handler's answer is written and the stream ended.
//
// Thread-safety: `Run` blocks on one thread; `Stop` may be called from any other thread (e.g. a
// signal-waiting thread). The handler is called from many threads at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace varnhold::server {

struct ListenerOptions {
  std::string socket_path;
  mode_t socket_mode = 0600;
  std::size_t max_connections = 64;
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{30000};
  std::size_t max_request = 64 * 1024;
};

// What to do with a request: the answer bytes (may be empty: the stream is then ended without
// an answer).
using RequestHandler = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)>;

// Why a request could not be read in full.
enum class ReadFailure : std::uint8_t { kNone, kTimeout, kTooLarge, kClosed };

class Listener {
 public:
  Listener(ListenerOptions opts, RequestHandler handler);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens; the socket file exists with its mode when this returns successfully.
  Status Bind();
  // Accepts until Stop; waits for running connections to finish, then removes the socket file.
  Status Run();
  void Stop();

  // Optional: called for every request that could not be read (for logging).
  void OnReadFailure(std::function<void(ReadFailure)> fn) { on_failure_ = std::move(fn); }

 private:
  void Serve(int fd);

  ListenerOptions opts_;
  RequestHandler handler_;
  std::function<void(ReadFailure)> on_failure_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t active_ = 0;
};

// Reads one request from `fd`, framed by its header (with or without the leading checksum
// section), within `timeout` and `max_bytes`. On failure `why` says what went wrong.
std::vector<std::uint8_t> ReadRequest(int fd, std::chrono::milliseconds timeout,
                                      std::size_t max_bytes, ReadFailure& why);

}  // namespace varnhold::server
