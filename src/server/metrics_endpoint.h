// The HTTP listener that serves the metrics to Prometheus: `GET /metrics` (or HEAD) answers the
// text exposition, anything else 404. It runs on a thread of its own (the HTTP server library's),
// so a slow or stuck scraper never holds a socket worker.
//
// The address is "IPv4:port" or "[IPv6]:port", numeric (no name is looked up); port 0 takes a
// free port, which `Address` then shows.
//
// Thread-safety: Bind and Start from one thread; the endpoint serves on its own thread until
// destroyed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

struct MHD_Daemon;

namespace varnhold::server {

// Checks the form of a metrics address; the error names the setting and the expected form.
Status CheckMetricsAddress(std::string_view address);

// A varnhold-server answers GET /metrics at `address` (numeric, as above), within seconds.
bool ServedByVarnhold(std::string_view address);

class MetricsEndpoint {
 public:
  // Binds and listens on `address`: a bad address or a port in use fails with a clear error.
  static Result<std::unique_ptr<MetricsEndpoint>> Bind(std::string_view address);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Starts serving.
  Status Start();
  // The bound address, "127.0.0.1:9469" or "[::1]:9469".
  const std::string& Address() const { return address_; }

 private:
  MetricsEndpoint(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  int fd_;
  std::string address_;
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace varnhold::server
