// A small scripted Varnhold server for end-to-end tests and benchmarks.
//
// It listens on a real Unix socket, reads each client's request (framed by the request's own
// length fields, so it works although the client never shuts down its sending side), records
// it, then plays a script: byte pieces with optional pauses, followed by closing the stream or
// by holding the connection open. `CraftResponse` builds answers byte by byte, with a correct or a
// deliberately broken checksum, independently of the project's own encoder.
//
// Like the real server it reads each request strictly, by its own reading independent of the
// project's decoder: the markers, every length field, the checksum when there is one, nothing
// after the end; and, when the script names the query it expects, exactly that query. A request
// that is not right is answered with a failure naming the fault instead of the script (so the
// test that sent it fails on the answer) and is listed in `faults()`.
//
// Thread-safety: one accept thread per server; `requests()` may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varnhold::fakes {

struct Piece {
  std::string bytes;
  std::chrono::milliseconds pause_before{0};
};

// The query a client must send: one group of one record holding exactly these pairs, in order:
// "cmd", "ptrn", and "method" when it is given.
struct ExpectedQuery {
  std::string cmd;
  std::string ptrn;
  std::optional<std::string> method = std::nullopt;
};

struct Script {
  std::vector<Piece> pieces;
  bool read_request = true;             // false: answer without waiting for the request
  bool hold_open = false;               // true: never end the stream (until the server stops)
  std::optional<ExpectedQuery> expect = std::nullopt;  // none: any well-formed request
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One group holding one record with `pairs` (no original pairs). `corrupt_crc` flips the
// checksum so that it no longer matches the body.
std::string CraftResponse(std::uint8_t status, const Pairs& pairs, bool corrupt_crc = false);

class FakeServer {
 public:
  FakeServer(std::string socket_path, Script script);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  const std::string& path() const { return path_; }
  std::vector<std::string> requests() const;
  // What was wrong with each request that was not right (see above); empty when all were.
  std::vector<std::string> faults() const;

 private:
  void Loop();
  void Serve(int fd);

  std::string path_;
  Script script_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> faults_;
  std::thread thread_;
};

// Reads one request framed by its length fields; returns what was read (possibly short).
std::string ReadFramedRequest(int fd, int timeout_ms);

// What is wrong with `request` (its framing, its checksum, or, with `expect`, its query); empty
// when nothing is.
std::string RequestFault(const std::string& request, const std::optional<ExpectedQuery>& expect);

}  // namespace varnhold::fakes
