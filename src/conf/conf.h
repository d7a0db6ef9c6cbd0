// Built-in defaults the client reads: the server's default listener addresses, and whether the
// process runs under systemd. Fixed at start, read-only afterwards.
//
// Thread-safety: constants and a value computed once; safe to read from anywhere.
#pragma once

#include <cstdint>
#include <string_view>

namespace varnhold::conf {

struct SocketListener {
  std::string_view Path;
};
struct GrpcListener {
  std::string_view TlsSocketAddr;
  std::uint16_t TlsSocketPort;
};
struct HttpListener {
  std::string_view Addr;
  std::uint16_t Port;
};
struct Listeners {
  SocketListener Socket;
  GrpcListener Grpc;
  HttpListener Http;
};
struct Conf {
  Listeners Listen;
};

// The server's default configuration, as far as the client reads it.
inline constexpr Conf DefaultConf{
    .Listen = {.Socket = {.Path = "/run/varnhold/server.sock"},
               .Grpc = {.TlsSocketAddr = "127.0.0.1", .TlsSocketPort = 8443},
               .Http = {.Addr = "127.0.0.1", .Port = 0}},
};

// True when "/run/systemd/system" exists and is a directory; computed once, on first use.
bool IsSystemd();

}  // namespace varnhold::conf
