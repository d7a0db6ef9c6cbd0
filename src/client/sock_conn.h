// sockConn: one Unix-domain stream connection to the Varnhold server.
//
// The endpoint dials by path ("@name" selects the abstract namespace), writes a request and reads
// until the server ends the stream. An optional time limit bounds each of connect, send and
// receive (0 = wait for ever); the receive limit is a deadline for the whole answer, so a server
// that trickles bytes cannot hold the client longer than the limit either. The answer is also
// capped in size, so a hostile server cannot make the client allocate without bound.
//
// Thread-safety: none; one thread uses a connection at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace varnhold::client {

class sockConn {
 public:
  // Largest answer accepted before the read fails (a 100,000-minion roster is ~50 MB).
  static constexpr std::size_t kDefaultMaxResponse = std::size_t{1} << 30;

  explicit sockConn(std::string path) : path_(std::move(path)) {}
  ~sockConn();
  sockConn(const sockConn&) = delete;
  sockConn& operator=(const sockConn&) = delete;

  // Closes an open connection (its close error is ignored), then dials `path`.
  Status connect();
  // Dials first when there is no connection; then writes all of `bytes`.
  Status send(std::span<const std::uint8_t> bytes);
  // Dials first when there is no connection; then appends everything the server sends until it
  // ends the stream. Bytes read before a failure stay in `buffer`.
  Status recv(std::string& buffer);
  // Closes the current connection; no-op (no error) when there is none.
  Status close();

  bool open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  void set_timeout(std::chrono::seconds t) { timeout_ = t; }
  std::chrono::seconds timeout() const { return timeout_; }
  void set_max_response(std::size_t n) { max_response_ = n; }

 private:
  std::string path_;
  int fd_ = -1;
  std::chrono::seconds timeout_{0};
  std::size_t max_response_ = kDefaultMaxResponse;
};

}  // namespace varnhold::client
