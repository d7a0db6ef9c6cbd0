/*
 * Turns a numeric "host:port" setting into a socket address, binds a listening TCP socket on it,
 * and queues HTTP answers. ParseListenAddress is the single parser: CheckListenAddress only passes
 * on its error, and BindListenSocket builds the socket from its result, then renders the bound
 * address with Shown so that port 0 reports the port the kernel chose.
 */
#include "server/http_listen.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace varnhold::server {

Result<ListenAddress> ParseListenAddress(std::string_view setting, std::string_view example_port,
                                         std::string_view text) {
  auto bad = [&] {
    return Fail(Error::New(
        fmt::format("config: {} must be a numeric address and port such as \"127.0.0.1:{}\" or "
                    "\"[::1]:{}\", not \"{}\"",
                    setting, example_port, example_port, text)));
  };
  // The last colon splits host from port, so colons inside an IPv6 host stay in it: "[::1]:9469"
  // gives host "[::1]" and port "9469"; a colon at 0 means an empty host.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad();
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars on an unsigned value takes no sign, and the end check rejects trailing text, so
  // "-1", "80x", "" and "70000" all fail.
  const bool port_ok = !port_text.empty() && ec == std::errc() &&
                       end == port_text.data() + port_text.size() && port <= 65535;
  ListenAddress p;
  bool host_ok = false;
  // Only brackets around a non-empty host mean IPv6; "[]" and an unbracketed "::1" fall to the
  // IPv4 parse and fail there.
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
  // Host and port are judged together, so any bad part gives the same message naming the setting.
  if (!host_ok || !port_ok) return bad();
  return p;
}

namespace {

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

}  // namespace

Status CheckListenAddress(std::string_view setting, std::string_view example_port,
                          std::string_view address) {
  if (auto p = ParseListenAddress(setting, example_port, address); !p) return Fail(p.error());
  return {};
}

Result<ListenSocket> BindListenSocket(std::string_view setting, std::string_view example_port,
                                      std::string_view address) {
  auto p = ParseListenAddress(setting, example_port, address);
  if (!p) return Fail(p.error());
  // The message reads errno when fail is called, so it must be called straight after the failing
  // system call.
  auto fail = [&](const char* step) {
    return Fail(Error::New(
        fmt::format("{}: cannot {} on {}: {}", setting, step, address, std::strerror(errno))));
  };
  const int fd = ::socket(p->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("open a socket");
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // IPV6_V6ONLY keeps "[::]:port" to IPv6 alone instead of also taking IPv4 clients.
  if (p->addr.ss_family == AF_INET6)
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&p->addr), p->len) != 0 ||
      ::listen(fd, 16) != 0) {
    // The error is built before close so errno is still that of bind or listen.
    auto err = fail("listen");
    ::close(fd);
    return err;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // If getsockname fails, the parsed address is shown, which for port 0 still reads 0.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) bound = p->addr;
  return ListenSocket{fd, Shown(bound)};
}

MHD_Result Reply(MHD_Connection* conn, unsigned status, std::string_view body,
                 std::string_view type) {
  // MHD_RESPMEM_MUST_COPY has the library copy the body, so `body` need not outlive this call.
  MHD_Response* resp = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                       MHD_RESPMEM_MUST_COPY);
  if (resp == nullptr) return MHD_NO;
  MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(type).c_str());
  const MHD_Result rc = MHD_queue_response(conn, status, resp);
  // The queued response is reference-counted by the library, so this releases only this function's
  // hold on it.
  MHD_destroy_response(resp);
  return rc;
}

}  // namespace varnhold::server
