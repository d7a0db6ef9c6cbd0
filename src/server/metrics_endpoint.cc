#include "server/metrics_endpoint.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "metrics/metrics.h"

namespace varnhold::server {
namespace {

constexpr std::string_view kForm =
    "config: server.metrics_listen must be a numeric address and port such as "
    "\"127.0.0.1:9469\" or \"[::1]:9469\"";

struct Parsed {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

Result<Parsed> Parse(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Fail(Error::New(fmt::format("{}, not \"{}\"", kForm, text)));
  }
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  const bool port_ok = !port_text.empty() && ec == std::errc() &&
                       end == port_text.data() + port_text.size() && port <= 65535;
  Parsed p;
  bool host_ok = false;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* a = reinterpret_cast<sockaddr_in6*>(&p.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    host_ok = ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) == 1;
    p.len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&p.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    host_ok = ::inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
    p.len = sizeof *a;
  }
  if (!host_ok || !port_ok) return Fail(Error::New(fmt::format("{}, not \"{}\"", kForm, text)));
  return p;
}

std::string Shown(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

MHD_Result Answer(MHD_Connection* conn, unsigned status, const std::string& body,
                  std::string_view type) {
  MHD_Response* resp = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                       MHD_RESPMEM_MUST_COPY);
  if (resp == nullptr) return MHD_NO;
  MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(type).c_str());
  const MHD_Result rc = MHD_queue_response(conn, status, resp);
  MHD_destroy_response(resp);
  return rc;
}

MHD_Result OnRequest(void* /*cls*/, MHD_Connection* conn, const char* url, const char* method,
                     const char* /*version*/, const char* /*upload_data*/,
                     size_t* /*upload_data_size*/, void** /*state*/) {
  // HEAD as GET (the library leaves the body out), as HTTP asks of a server that answers GET.
  const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                   std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  if (get && std::strcmp(url, "/metrics") == 0) {
    return Answer(conn, MHD_HTTP_OK, metrics::Render(), metrics::kContentType);
  }
  return Answer(conn, MHD_HTTP_NOT_FOUND, "404 not found\n", "text/plain; charset=utf-8");
}

}  // namespace

Status CheckMetricsAddress(std::string_view address) {
  if (auto p = Parse(address); !p) return Fail(p.error());
  return {};
}

Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::Bind(std::string_view address) {
  auto p = Parse(address);
  if (!p) return Fail(p.error());
  auto fail = [&](const char* step) {
    return Fail(Error::New(fmt::format("server.metrics_listen: cannot {} on {}: {}", step, address,
                                       std::strerror(errno))));
  };
  const int fd = ::socket(p->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("open a socket");
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Shared with the running server of the same user: `--check-config` before a reload then binds
  // beside it instead of finding the port in use. Any other program's listener still fails it.
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (p->addr.ss_family == AF_INET6)
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&p->addr), p->len) != 0 ||
      ::listen(fd, 16) != 0) {
    auto err = fail("listen");
    ::close(fd);
    return err;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) bound = p->addr;
  return std::unique_ptr<MetricsEndpoint>(new MetricsEndpoint(fd, Shown(bound)));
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
