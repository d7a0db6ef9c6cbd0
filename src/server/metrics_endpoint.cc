/*
 * Serves metrics::Render over HTTP with libmicrohttpd, and probes whether an address already runs
 * such an endpoint. Bind takes a listening socket from BindListenSocket. Start hands that fd to an
 * MHD daemon whose polling thread calls OnRequest. The destructor stops the daemon, or closes the
 * fd itself if no daemon was started. ServedByVarnhold is a separate client: one HTTP/1.0 GET with
 * two-second socket time-outs.
 */
#include "server/metrics_endpoint.h"

#include <fmt/format.h>
#include <microhttpd.h>
#include <sys/socket.h>
#include <sys/time.h>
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
  // HEAD as GET (the library leaves the body out), as HTTP asks of a server that answers GET.
  const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                   std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  // The URL is compared exactly, so "/metrics/" and "/" get 404.
  if (get && std::strcmp(url, "/metrics") == 0) {
    return Reply(conn, MHD_HTTP_OK, metrics::Render(), metrics::kContentType);
  }
  return Reply(conn, MHD_HTTP_NOT_FOUND, "404 not found\n", "text/plain; charset=utf-8");
}

}  // namespace

Status CheckMetricsAddress(std::string_view address) {
  return CheckListenAddress(kSetting, kExamplePort, address);
}

bool ServedByVarnhold(std::string_view address) {
  auto p = ParseListenAddress(kSetting, kExamplePort, address);
  if (!p) return false;
  const int fd = ::socket(p->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A bound on each wait: a listener that never answers must not hang the check.
  const timeval limit{.tv_sec = 2, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&p->addr), p->len) == 0) {
    // HTTP/1.0 lets the server close after its answer, which ends the recv loop below.
    const std::string request = fmt::format("GET /metrics HTTP/1.0\r\nHost: {}\r\n\r\n", address);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[16384];
      ssize_t n = 0;
      // Reads until close, error, time-out or 4 MiB (4 << 20), so a listener that never stops
      // sending cannot grow memory without bound.
      while (answer.size() < (4u << 20) && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  // Any HTTP reply counts only if a line starts with varnhold_build_info, so another HTTP server
  // on that port gives false.
  return answer.starts_with("HTTP/1.") && answer.find("\nvarnhold_build_info") != std::string::npos;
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
  // Uses Bind's socket instead of binding one. It allows 16 connections at once and drops a
  // connection after 10 idle seconds.
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &OnRequest, nullptr,
                             MHD_OPTION_LISTEN_SOCKET, fd_, MHD_OPTION_CONNECTION_LIMIT, 16u,
                             MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
  // daemon_ stays null, so the destructor still closes fd_.
  if (daemon_ == nullptr) {
    return Fail(Error::New(fmt::format("server.metrics_listen: cannot serve on {}", address_)));
  }
  return {};
}

}  // namespace varnhold::server
