#include "server/config.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "codec/toml_reader.h"

namespace varnhold::server {
namespace {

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

Status ReadString(const toml::table& t, std::string_view key, std::string& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  if (!n->is_string()) return Fail(Error::New(fmt::format("config: server.{} must be a string", key)));
  out = n->as_string()->get();
  return {};
}

}  // namespace

Result<ServerConfig> ParseConfig(std::string_view toml_text, const std::string& base_dir) {
  toml::table root;
  try {
    root = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    return Fail(Error::New(fmt::format("config: {} (line {})", e.description(),
                                       e.source().begin.line)));
  }
  ServerConfig cfg;
  if (const toml::table* s = root["server"].as_table()) {
    std::string mode_text;
    std::int64_t timeout_ms = cfg.read_timeout.count();
    if (auto st = ReadString(*s, "socket", cfg.socket_path); !st) return Fail(st.error());
    if (auto st = ReadString(*s, "data_dir", cfg.data_dir); !st) return Fail(st.error());
    if (auto st = ReadString(*s, "socket_mode", mode_text); !st) return Fail(st.error());
    if (auto st = ReadInt<std::size_t>(*s, "max_connections", 1, 4096, cfg.max_connections); !st) {
      return Fail(st.error());
    }
    if (auto st = ReadInt<std::int64_t>(*s, "read_timeout_ms", 1, 3600000, timeout_ms); !st) {
      return Fail(st.error());
    }
    if (auto st = ReadInt<std::size_t>(*s, "max_request_bytes", 64, 16u << 20,
                                       cfg.max_request_bytes);
        !st) {
      return Fail(st.error());
    }
    cfg.read_timeout = std::chrono::milliseconds(timeout_ms);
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
  }
  if (cfg.data_dir.empty()) return Fail(Error::New("config: server.data_dir is required"));
  cfg.socket_path = Anchor(cfg.socket_path, base_dir);
  cfg.data_dir = Anchor(cfg.data_dir, base_dir);
  if (const toml::table* r = root["roster"].as_table()) {
    if (auto st = codec::FromToml(*r, cfg.roster); !st) {
      return Fail(Error::New("config: roster: " + st.error().Text()));
    }
  }
  return cfg;
}

Result<ServerConfig> LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::New(fmt::format("config: cannot read '{}'", path)));
  std::ostringstream text;
  text << in.rdbuf();
  auto dir = std::filesystem::absolute(path).parent_path().string();
  return ParseConfig(text.str(), dir);
}

}  // namespace varnhold::server
