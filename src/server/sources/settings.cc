#include "server/sources/settings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "codec/toml_reader.h"
#include "codec/validate.h"
#include "datasources/vault/source/role_secrets.h"

namespace varnhold::server::sources {
namespace {

constexpr std::size_t kMaxSecretFileBytes = 64 * 1024;

// One line: the validator joins its failures with "\n".
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "; ";
    } else {
      out += c;
    }
  }
  return out;
}

Error SettingError(std::string_view place, std::string_view what) {
  return Error::New(fmt::format("config: sources.{}: {}", place, OneLine(what)));
}

// Reads a secret kept in a file of its own. The file must be a regular file that others cannot
// read; its contents never reach an error text.
Result<std::string> ReadSecretFile(const std::string& path, std::string_view place,
                                   std::string_view key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return Fail(SettingError(place, fmt::format("{}: cannot open '{}'", key, path)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(SettingError(place, fmt::format("{}: '{}' is not a regular file", key, path)));
  }
  if ((st.st_mode & S_IROTH) != 0) {
    return Fail(SettingError(
        place, fmt::format("{}: '{}' holds a secret and is readable by others", key, path)));
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxSecretFileBytes) {
    return Fail(SettingError(place, fmt::format("{}: '{}' is too large", key, path)));
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty()) {
    return Fail(SettingError(place, fmt::format("{}: '{}' is empty", key, path)));
  }
  return text;
}

// Replaces `<key>File` in `t` with `<key>` read from that file; notes an inline `<key>`.
Status ResolveSecret(toml::table& t, std::string_view place, const std::string& key,
                     const std::string& base_dir, bool& inline_secret) {
  const std::string file_key = key + "File";
  const toml::node* file = t.get(file_key);
  const bool given = t.contains(key);
  if (file == nullptr) {
    inline_secret = inline_secret || given;
    return {};
  }
  if (given) {
    return Fail(SettingError(place, fmt::format("give {} or {}, not both", key, file_key)));
  }
  const auto* path = file->as_string();
  if (path == nullptr || path->get().empty()) {
    return Fail(SettingError(place, fmt::format("{} must be a file path", file_key)));
  }
  std::filesystem::path p(path->get());
  if (p.is_relative()) p = std::filesystem::path(base_dir) / p;
  auto secret = ReadSecretFile(p.lexically_normal().string(), place, file_key);
  if (!secret) return Fail(secret.error());
  t.erase(file_key);
  t.insert_or_assign(key, std::move(*secret));
  return {};
}

Result<toml::table> TableAt(const toml::table& sources, std::string_view name) {
  const toml::node* n = sources.get(name);
  if (n == nullptr) {
    return Fail(Error::New(fmt::format(
        "config: sources.{} is required: NetBox and Vault are configured together", name)));
  }
  const toml::table* t = n->as_table();
  if (t == nullptr)
    return Fail(Error::New(fmt::format("config: sources.{} must be a table", name)));
  return *t;
}

template <class C>
Status Fill(const toml::table& t, std::string_view place, C& client) {
  if (auto st = codec::FromToml(t, client); !st)
    return Fail(SettingError(place, st.error().Text()));
  if (auto st = codec::Validate(client); !st) return Fail(SettingError(place, st.error().Text()));
  return {};
}

}  // namespace

Result<SourcesConfig> ParseSources(const toml::table& sources, const std::string& base_dir) {
  for (const auto& [key, value] : sources) {
    const std::string_view k = key.str();
    if (k != "netbox" && k != "vault" && k != "licenses") {
      return Fail(Error::New(fmt::format("config: unknown source \"sources.{}\"", k)));
    }
  }
  SourcesConfig cfg;
  auto nb = TableAt(sources, "netbox");
  if (!nb) return Fail(nb.error());
  auto vt = TableAt(sources, "vault");
  if (!vt) return Fail(vt.error());
  cfg.netbox = std::move(*nb);
  cfg.vault = std::move(*vt);
  if (sources.contains("licenses")) {
    auto lic = TableAt(sources, "licenses");
    if (!lic) return Fail(lic.error());
    cfg.licenses = std::move(*lic);
  }

  if (auto st = ResolveSecret(cfg.netbox, "netbox", "Token", base_dir, cfg.inline_secret); !st) {
    return Fail(st.error());
  }
  if (cfg.licenses) {
    if (auto st = ResolveSecret(*cfg.licenses, "licenses", "Token", base_dir, cfg.inline_secret);
        !st) {
      return Fail(st.error());
    }
  }
  if (toml::table* approle = cfg.vault["AppRole"].as_table()) {
    if (auto st = ResolveSecret(*approle, "vault.AppRole", "SecretID", base_dir, cfg.inline_secret);
        !st) {
      return Fail(st.error());
    }
  }
  cfg.inline_secret = cfg.inline_secret || cfg.vault.contains("PfxPassword");

  // Every setting is checked now, so that a bad one stops the start rather than a lookup.
  if (auto clients = MakeClients(cfg); !clients) return Fail(clients.error());
  return cfg;
}

Status CheckConfigFile(const std::string& path, const SourcesConfig& cfg) {
  if (!cfg.inline_secret) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Error::New(fmt::format("config: cannot check the permissions of '{}'", path)));
  }
  if ((st.st_mode & S_IROTH) != 0) {
    return Fail(Error::New(fmt::format(
        "config: '{}' holds a secret and is readable by others; remove their read permission "
        "or give the secret in a file of its own (TokenFile, SecretIDFile)",
        path)));
  }
  return {};
}

Result<std::unique_ptr<Clients>> MakeClients(const SourcesConfig& cfg) {
  auto c = std::make_unique<Clients>();
  if (auto st = Fill(cfg.netbox, "netbox", c->netbox); !st) return Fail(st.error());
  if (auto st = Fill(cfg.vault, "vault", c->vault); !st) return Fail(st.error());
  // The Vault source's own Cleanup logs in: here only what needs no request is checked.
  if (auto st = c->vault.App.Cleanup(); !st) return Fail(SettingError("vault", st.error().Text()));
  if (c->vault.PwSpecRaw) {
    if (Error err = vault::ParseRoleSpecs(*c->vault.PwSpecRaw).err) {
      return Fail(SettingError("vault", "RoleSecrets: " + err.Text()));
    }
  }
  if (cfg.licenses) {
    c->licenses.emplace();
    if (auto st = Fill(*cfg.licenses, "licenses", *c->licenses); !st) return Fail(st.error());
    if (auto st = c->licenses->Cleanup(); !st) {
      return Fail(SettingError("licenses", st.error().Text()));
    }
  }
  return c;
}

}  // namespace varnhold::server::sources
