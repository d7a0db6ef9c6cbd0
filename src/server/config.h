// The server's configuration, read from a TOML file:
//
//   [server]
//   socket = "/run/varnhold/server.sock"  # "@name" for the abstract namespace
//   socket_mode = "0600"                  # octal text
//   data_dir = "minions"                  # one <ID>.json per minion; relative to this file
//   max_connections = 64                  # connections served at once
//   read_timeout_ms = 5000                # a client must send its whole request within this
//   max_request_bytes = 65536
//   write_timeout_ms = 30000              # the whole answer must be taken within this
//   stop_timeout_ms = 10000               # on stop, running answers get this long to finish
//   workers = 0                           # threads serving sockets; 0 = one per core
//   fetch_threads = 16                    # threads looking records up in slow sources
//   fanout_threads = 32                   # threads shared by every lookup's parallel requests
//   socket_group = "salt"                 # optional: group of the socket file (name or ID)
//   allowed_users = ["salt"]              # optional: peers admitted by user (names or IDs)
//   allowed_groups = []                   # ... or by group; both empty: any peer that can
//                                         # open the socket (refused for an abstract socket)
//   cache_seconds = 60                    # assembled records are reused this long; 0 = never
//   stale_if_error_seconds = 0            # when a lookup fails, the minion's last good record
//                                         # is answered this long after cache_seconds ran out
//                                         # (logged as stale); 0 = never
//   metrics_listen = "127.0.0.1:9469"     # optional: serve GET /metrics for Prometheus here
//   events_listen = "0.0.0.0:9470"        # optional: take NetBox's webhooks (POST /netbox)
//                                         # here; needs [sources.netbox] WebhookSecretFile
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
//   [sources.netbox] / [sources.vault] / [sources.licenses]
//                                          # records assembled from NetBox, Vault and the
//                                          # licence service instead of data_dir (see
//                                          # server/sources/settings.h)
//
// Every key of [server] is checked: an unknown key or a bad value fails with one line naming it.
// Users and groups are looked up when the file is read.
//
// Thread-safety: a plain value, read at start and on reload.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "datasources/roster.h"
#include "platform/error.h"
#include "server/access.h"

namespace varnhold::server::sources {
struct SourcesConfig;
}

namespace varnhold::server {

struct ServerConfig {
  std::string socket_path = "/run/varnhold/server.sock";
  mode_t socket_mode = 0600;
  std::string data_dir;
  std::size_t max_connections = 64;
  std::chrono::milliseconds read_timeout{5000};
  std::size_t max_request_bytes = 64 * 1024;
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds stop_timeout{10000};
  std::size_t workers = 0;
  std::size_t fetch_threads = 16;
  std::size_t fanout_threads = 32;
  std::optional<gid_t> socket_group;
  AccessPolicy access;
  std::chrono::seconds cache{60};
  std::chrono::seconds stale_if_error{0};
  std::string metrics_listen;  // empty: no metrics endpoint
  std::string events_listen;   // empty: no webhook listener
  datasources::RosterConfig roster;
  // The [sources.*] tables; null: records come from data_dir.
  std::shared_ptr<const sources::SourcesConfig> sources;
};

// Reads the file at `path`; relative paths inside it are taken against the file's directory.
// Refuses a file that its group or others may write, and one holding a secret that others (or a
// group other than the server's) may read.
Result<ServerConfig> LoadConfig(const std::string& path);
// Refuses an abstract socket ("@name": no file mode guards it) that admits every peer.
Status CheckSocketAccess(const ServerConfig& cfg);
// The same from TOML text; `base_dir` anchors relative paths.
Result<ServerConfig> ParseConfig(std::string_view toml_text, const std::string& base_dir);

}  // namespace varnhold::server
