#include "server/metrics_endpoint.h"

#include <fmt/format.h>
#include <microhttpd.h>
#include <unistd.h>

#include <cstring>

#include "metrics/metrics.h"
#include "server/http_listen.h"

namespace varnhold::server {
namespace {

constexpr std::string_view kSetting = "server.metrics_listen";
constexpr std::string_view kExamplePort = "9469";

MHD_Result OnRequest(void* /*cls*/, MHD_Connection* conn, const char* url, const char* method,
                     const char* /*version*/, const char* /*upload_data*/,
                     size_t* /*upload_data_size*/, void** /*state*/) {
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 && std::strcmp(url, "/metrics") == 0) {
    return Reply(conn, MHD_HTTP_OK, metrics::Render(), metrics::kContentType);
  }
  return Reply(conn, MHD_HTTP_NOT_FOUND, "404 not found\n", "text/plain; charset=utf-8");
}

}  // namespace

Status CheckMetricsAddress(std::string_view address) {
  return CheckListenAddress(kSetting, kExamplePort, address);
}

Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::Bind(std::string_view address) {
  auto bound = BindListenSocket(kSetting, kExamplePort, address);
  if (!bound) return Fail(bound.error());
  return std::unique_ptr<MetricsEndpoint>(new MetricsEndpoint(bound->fd, bound->address));
}

MetricsEndpoint::~MetricsEndpoint() {
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);  // closes the listening socket too
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
}

Status MetricsEndpoint::Start() {
  // One polling thread serves every scrape; connections are few, small and short.
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &OnRequest, nullptr,
                             MHD_OPTION_LISTEN_SOCKET, fd_, MHD_OPTION_CONNECTION_LIMIT, 16u,
                             MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    return Fail(Error::New(fmt::format("server.metrics_listen: cannot serve on {}", address_)));
  }
  return {};
}

}  // namespace varnhold::server
