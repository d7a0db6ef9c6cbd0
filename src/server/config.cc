/*
 * Turns TOML text into a ServerConfig. ParseConfig parses the document and hands [server] to
 * ReadServer, [sources] to sources::ParseSources and [roster] to codec::FromToml. It then checks
 * rules that span tables and anchors relative paths to the config file's directory. ReadServer
 * first rejects any key missing from kServerKeys, then reads each setting through ReadString,
 * ReadInt or ReadPrincipal(s); an absent key keeps the ServerConfig default, and a bad one fails
 * with one line naming it. LoadConfig adds a size-capped file read before parsing and a file-mode
 * check after it, and CheckSocketAccess is a separate check run on a parsed config.
 */
#include "server/config.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <filesystem>

#include "codec/toml_reader.h"
#include "platform/small_file.h"
#include "server/events_endpoint.h"
#include "server/metrics_endpoint.h"
#include "server/sources/settings.h"

namespace varnhold::server {
namespace {

// 4u << 20 is 4 MiB, the most LoadConfig reads of a config file.
constexpr std::size_t kMaxConfigBytes = 4u << 20;

// Empty, absolute and abstract-socket ("@name") values pass through unchanged. Others are joined
// to base_dir and normalized lexically: "m" under "/etc/varnhold" gives "/etc/varnhold/m", and
// "../x" gives "/etc/x".
std::string Anchor(const std::string& p, const std::string& base_dir) {
  if (p.empty() || p[0] == '/' || p[0] == '@') return p;
  return (std::filesystem::path(base_dir) / p).lexically_normal().string();
}

template <class T>
Status ReadInt(const toml::table& t, std::string_view key, T min, T max, T& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  auto v = n->value<std::int64_t>();
  if (!v || !n->is_integer() || *v < static_cast<std::int64_t>(min) ||
      static_cast<std::uint64_t>(*v) > static_cast<std::uint64_t>(max)) {
    return Fail(Error::New(
        fmt::format("config: server.{} must be an integer from {} to {}", key, min, max)));
  }
  out = static_cast<T>(*v);
  return {};
}

// An absent key keeps the default in `out`; any node that is not a string fails, naming the key.
Status ReadString(const toml::table& t, std::string_view key, std::string& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  if (!n->is_string())
    return Fail(Error::New(fmt::format("config: server.{} must be a string", key)));
  out = n->as_string()->get();
  return {};
}

// A user or group given as a name (text) or a numeric ID (integer).
template <class Id>
Result<Id> ReadPrincipal(const toml::node& n, std::string_view key,
                         Result<Id> (*resolve)(const std::string&)) {
  // A string goes to `resolve` as it is, and a non-negative integer goes as its decimal text, so
  // 4242 and "4242" reach `resolve` alike. Floats, negative integers and other node types fail.
  std::string text;
  if (n.is_string()) {
    text = n.as_string()->get();
  } else if (auto v = n.value<std::int64_t>(); n.is_integer() && v && *v >= 0) {
    text = std::to_string(*v);
  } else {
    return Fail(Error::New(fmt::format("config: server.{} takes names or numeric IDs", key)));
  }
  auto id = resolve(text);
  // The resolver's error is prefixed with the setting name, e.g. "config: server.allowed_users:
  // unknown user ...".
  if (!id) return Fail(Error::New(fmt::format("config: server.{}: {}", key, id.error().Text())));
  return *id;
}

template <class Id>
Status ReadPrincipals(const toml::table& t, std::string_view key, std::vector<Id>& out,
                      Result<Id> (*resolve)(const std::string&)) {
  // Appends to `out`, so any entries already there stay. The first bad item stops the read with
  // that item's error.
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  const toml::array* arr = n->as_array();
  if (arr == nullptr) {
    return Fail(
        Error::New(fmt::format("config: server.{} must be a list such as [\"salt\"]", key)));
  }
  for (const toml::node& item : *arr) {
    auto id = ReadPrincipal<Id>(item, key, resolve);
    if (!id) return Fail(id.error());
    out.push_back(*id);
  }
  return {};
}

// Each key ReadServer reads must appear here, or the unknown-key check below rejects it before any
// value is read.
constexpr std::string_view kServerKeys[] = {
    "socket",          "socket_mode",           "data_dir",         "max_connections",
    "read_timeout_ms", "max_request_bytes",     "write_timeout_ms", "stop_timeout_ms",
    "workers",         "fetch_threads",         "fanout_threads",   "socket_group",
    "allowed_users",   "allowed_groups",        "cache_seconds",    "metrics_listen",
    "events_listen",   "stale_if_error_seconds"};

Status ReadServer(const toml::table& s, ServerConfig& cfg) {
  // This check runs before any value is read, so a misspelled key such as "alowed_users" fails
  // even when every other setting is valid.
  for (const auto& [k, _] : s) {
    if (std::find(std::begin(kServerKeys), std::end(kServerKeys), k.str()) ==
        std::end(kServerKeys)) {
      return Fail(Error::New(fmt::format("config: server.{} is not a known setting", k.str())));
    }
  }
  std::string mode_text;
  // The durations are copied into plain integers so ReadInt can range-check them. They are written
  // back only once every read has succeeded.
  std::int64_t read_ms = cfg.read_timeout.count();
  std::int64_t write_ms = cfg.write_timeout.count();
  std::int64_t stop_ms = cfg.stop_timeout.count();
  std::int64_t cache_s = cfg.cache.count();
  std::int64_t stale_s = cfg.stale_if_error.count();
  if (auto st = ReadString(s, "socket", cfg.socket_path); !st) return st;
  if (auto st = ReadString(s, "data_dir", cfg.data_dir); !st) return st;
  if (auto st = ReadString(s, "socket_mode", mode_text); !st) return st;
  if (auto st = ReadString(s, "metrics_listen", cfg.metrics_listen); !st) return st;
  // An empty address means the endpoint is off, so it is checked only when it is set.
  if (!cfg.metrics_listen.empty()) {
    if (auto st = CheckMetricsAddress(cfg.metrics_listen); !st) return st;
  }
  if (auto st = ReadString(s, "events_listen", cfg.events_listen); !st) return st;
  if (!cfg.events_listen.empty()) {
    if (auto st = CheckEventsAddress(cfg.events_listen); !st) return st;
  }
  if (auto st = ReadInt<std::size_t>(s, "max_connections", 1, 4096, cfg.max_connections); !st) {
    return st;
  }
  if (auto st = ReadInt<std::int64_t>(s, "read_timeout_ms", 1, 3600000, read_ms); !st) return st;
  if (auto st = ReadInt<std::int64_t>(s, "write_timeout_ms", 1, 3600000, write_ms); !st) return st;
  // stop_timeout may be 0, while the read and write timeouts must be at least 1 ms.
  if (auto st = ReadInt<std::int64_t>(s, "stop_timeout_ms", 0, 3600000, stop_ms); !st) return st;
  // 16u << 20 is 16 MiB, the largest request limit allowed; the smallest is 64 bytes.
  if (auto st = ReadInt<std::size_t>(s, "max_request_bytes", 64, 16u << 20, cfg.max_request_bytes);
      !st) {
    return st;
  }
  if (auto st = ReadInt<std::size_t>(s, "workers", 0, 256, cfg.workers); !st) return st;
  if (auto st = ReadInt<std::size_t>(s, "fetch_threads", 1, 1024, cfg.fetch_threads); !st)
    return st;
  if (auto st = ReadInt<std::size_t>(s, "fanout_threads", 1, 1024, cfg.fanout_threads); !st)
    return st;
  if (auto st = ReadInt<std::int64_t>(s, "cache_seconds", 0, 86400, cache_s); !st) return st;
  // 7 * 86400 = 604800 seconds, one week, matching the error text the tests expect.
  if (auto st = ReadInt<std::int64_t>(s, "stale_if_error_seconds", 0, 7 * 86400, stale_s); !st) {
    return st;
  }
  // socket_group takes a single name or ID, not a list. It stays unset when the key is absent.
  if (const toml::node* g = s.get("socket_group")) {
    auto gid = ReadPrincipal<gid_t>(*g, "socket_group", &ResolveGroup);
    if (!gid) return Fail(gid.error());
    cfg.socket_group = *gid;
  }
  if (auto st = ReadPrincipals<uid_t>(s, "allowed_users", cfg.access.users, &ResolveUser); !st) {
    return st;
  }
  if (auto st = ReadPrincipals<gid_t>(s, "allowed_groups", cfg.access.groups, &ResolveGroup); !st) {
    return st;
  }
  cfg.read_timeout = std::chrono::milliseconds(read_ms);
  cfg.write_timeout = std::chrono::milliseconds(write_ms);
  cfg.stop_timeout = std::chrono::milliseconds(stop_ms);
  cfg.cache = std::chrono::seconds(cache_s);
  cfg.stale_if_error = std::chrono::seconds(stale_s);
  // The mode must be octal text that std::stoul consumes entirely and that is at most 0777. "0600"
  // gives 384 (0600). "0800" stops after "0", so used = 1 ≠ 4 and it fails. "1777" gives 1023 >
  // 511 and fails. A stoul exception becomes used = 0, which fails because mode_text is not empty
  // here.
  if (!mode_text.empty()) {
    std::size_t used = 0;
    unsigned long m = 0;
    try {
      m = std::stoul(mode_text, &used, 8);
    } catch (...) {
      used = 0;
    }
    if (used != mode_text.size() || m > 0777) {
      return Fail(Error::New("config: server.socket_mode must be an octal mode such as \"0600\""));
    }
    cfg.socket_mode = static_cast<mode_t>(m);
  }
  return {};
}

}  // namespace

// Starts from ServerConfig defaults and overlays each table that is present. A parse error becomes
// one line with its description and line number.
Result<ServerConfig> ParseConfig(std::string_view toml_text, const std::string& base_dir) {
  toml::table root;
  try {
    root = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    return Fail(
        Error::New(fmt::format("config: {} (line {})", e.description(), e.source().begin.line)));
  }
  ServerConfig cfg;
  if (const toml::node* n = root.get("server")) {
    const toml::table* s = n->as_table();
    if (s == nullptr) return Fail(Error::New("config: server must be a table"));
    if (auto st = ReadServer(*s, cfg); !st) return Fail(st.error());
  }
  if (const toml::node* n = root.get("sources")) {
    const toml::table* t = n->as_table();
    if (t == nullptr) return Fail(Error::New("config: sources must be a table"));
    auto parsed = sources::ParseSources(*t, base_dir);
    if (!parsed) return Fail(parsed.error());
    cfg.sources = std::make_shared<const sources::SourcesConfig>(std::move(*parsed));
  }
  // Runs only after both [server] and [sources] are read, because it needs events_listen and the
  // NetBox webhook secret together.
  if (!cfg.events_listen.empty() && (!cfg.sources || cfg.sources->webhook_secret.empty())) {
    return Fail(Error::New(
        "config: server.events_listen takes NetBox's signed webhooks: set WebhookSecretFile in "
        "[sources.netbox]"));
  }
  // data_dir may be empty only when [sources] supplies the records. Anchor leaves an empty value
  // empty.
  if (cfg.data_dir.empty() && !cfg.sources) {
    return Fail(Error::New("config: server.data_dir is required"));
  }
  cfg.socket_path = Anchor(cfg.socket_path, base_dir);
  cfg.data_dir = Anchor(cfg.data_dir, base_dir);
  // When "roster" is absent, or is not a table, the roster keeps its defaults.
  if (const toml::table* r = root["roster"].as_table()) {
    if (auto st = codec::FromToml(*r, cfg.roster); !st) {
      return Fail(Error::New("config: roster: " + st.error().Text()));
    }
  }
  return cfg;
}

namespace {

// Passwords in the roster settings are secrets as much as a token is.
bool RosterHoldsSecret(const datasources::RosterConfig& roster) {
  // The Defaults, or any minion entry that has a Base setting Password or KeyPasswd, counts as
  // holding a secret. Minions without a Base are skipped.
  auto holds = [](const datasources::RosterBase& b) {
    return b.Password.has_value() || b.KeyPasswd.has_value();
  };
  if (holds(roster.Defaults)) return true;
  return std::any_of(roster.Minions.begin(), roster.Minions.end(), [&](const auto& m) {
    return m.second.Entry.Base && holds(*m.second.Entry.Base);
  });
}

}  // namespace

Result<ServerConfig> LoadConfig(const std::string& path) {
  // Unlike minion records, the config file is read through symbolic links, up to kMaxConfigBytes.
  auto file = platform::ReadSmallFile(path, {.cap = kMaxConfigBytes, .follow_links = true});
  if (!file) return Fail(Error::New(fmt::format("config: cannot read: {}", file.error().Text())));
  // Made absolute so a relative config path still anchors its relative settings to an absolute
  // directory.
  auto dir = std::filesystem::absolute(path).parent_path().string();
  auto cfg = ParseConfig(file->text, dir);
  if (!cfg) return cfg;
  // The flag goes to CheckFileModes along with the bytes already read, so the file is not opened a
  // second time for the mode check.
  const bool secret =
      (cfg->sources && cfg->sources->inline_secret) || RosterHoldsSecret(cfg->roster);
  if (auto st = sources::CheckFileModes(path, *file, secret); !st) {
    return Fail(Error::New("config: " + st.error().Text()));
  }
  return cfg;
}

Status CheckSocketAccess(const ServerConfig& cfg) {
  // Only an abstract socket with both lists empty is refused. A file-system socket with both lists
  // empty passes, since its file mode restricts who can connect.
  if (cfg.socket_path.starts_with('@') && cfg.access.users.empty() && cfg.access.groups.empty()) {
    return Fail(Error::New(
        "config: server.socket is in the abstract namespace, which no file mode protects, and "
        "server.allowed_users and server.allowed_groups are both empty, so every local user could "
        "read every minion's secrets; name the allowed users or groups"));
  }
  return {};
}

}  // namespace varnhold::server
