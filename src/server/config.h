// The server's configuration, read from a TOML file:
//
//   [server]
//   socket = "/run/varnhold/server.sock"  # "@name" for the abstract namespace
//   socket_mode = "0600"                  # octal text
//   data_dir = "minions"                  # one <ID>.json per minion; relative to this file
//   max_connections = 64                  # connections served at once
//   read_timeout_ms = 5000                # a client must send its whole request within this
//   max_request_bytes = 65536
//
//   [roster.Defaults]                      # roster settings for every minion (TOML keys of the
//   Username = "salt"                      # roster entry: Username, Password, Port, Sudo,
//   Sudo = true                            # SudoUser, UseTTY, PrivKey, PrivKeyPassword, Timeout,
//   MinionOpts = { log_level = "warning" } # MinionOpts, ThinDir, Umask, PrepScript,
//                                          # PrepScriptArgs, PathEnvVar, SSHOpts)
//   [roster.Minions."db01"]                # per-minion override: the same keys, plus
//   Port = 2222                            # UnsetDefaults = ["Username", ...]: defaults that do
//   UnsetDefaults = ["Sudo"]               # not apply to this minion
//
// Thread-safety: a plain value, read once at start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "datasources/roster.h"
#include "platform/error.h"

namespace varnhold::server {

struct ServerConfig {
  std::string socket_path = "/run/varnhold/server.sock";
  mode_t socket_mode = 0600;
  std::string data_dir;
  std::size_t max_connections = 64;
  std::chrono::milliseconds read_timeout{5000};
  std::size_t max_request_bytes = 64 * 1024;
  datasources::RosterConfig roster;
};

// Reads the file at `path`; relative paths inside it are taken against the file's directory.
Result<ServerConfig> LoadConfig(const std::string& path);
// The same from TOML text; `base_dir` anchors relative paths.
Result<ServerConfig> ParseConfig(std::string_view toml_text, const std::string& base_dir);

}  // namespace varnhold::server
