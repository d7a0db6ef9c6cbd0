// What the server's HTTP listeners (metrics_endpoint.h, events_endpoint.h) share: the form of a
// listening address, binding it, and writing an answer with the HTTP server library.
//
// An address is "IPv4:port" or "[IPv6]:port", numeric (no name is looked up); port 0 takes a
// free port, which the bound address then shows.
//
// Thread-safety: plain functions.
#pragma once

#include <microhttpd.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "platform/error.h"

namespace varnhold::server {

// A listening address in the form the socket calls take.
struct ListenAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Parses `address`, the value of the setting `setting`; errors as CheckListenAddress's.
Result<ListenAddress> ParseListenAddress(std::string_view setting, std::string_view example_port,
                                         std::string_view address);

// Checks the form of `address`, the value of the setting `setting` ("server.metrics_listen");
// the error names the setting and gives `example_port` in the expected form.
Status CheckListenAddress(std::string_view setting, std::string_view example_port,
                          std::string_view address);

// A listening TCP socket (non-blocking, close-on-exec) and the address it is bound to,
// "127.0.0.1:9469" or "[::1]:9469".
struct ListenSocket {
  int fd = -1;
  std::string address;
};

// Binds and listens on `address`: a bad address or a port in use fails with an error naming
// `setting`. The socket shares its port with the running server of the same user (SO_REUSEPORT),
// so that `--check-config` before a reload binds beside it; any other program's listener still
// fails it.
Result<ListenSocket> BindListenSocket(std::string_view setting, std::string_view example_port,
                                      std::string_view address);

// Queues `body` as the answer to `conn` with `status` and the content type `type`.
MHD_Result Reply(MHD_Connection* conn, unsigned status, std::string_view body,
                 std::string_view type);

}  // namespace varnhold::server
