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
#include "http/client.h"
#include "platform/strings.h"
#include "server/access.h"

namespace varnhold::server::sources {
namespace {

constexpr std::size_t kMaxSecretFileBytes = 64 * 1024;

// The group the package installs the configuration for.
constexpr const char* kPackageGroup = "varnhold";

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

// Reads a secret kept in a file of its own; its contents never reach an error text.
Result<std::string> ReadSecretFile(const std::string& path, std::string_view place,
                                   std::string_view key) {
  auto file = platform::ReadSmallFile(path, {.cap = kMaxSecretFileBytes, .follow_links = true});
  if (!file) return Fail(SettingError(place, fmt::format("{}: {}", key, file.error().Text())));
  if (auto st = CheckFileModes(path, *file, true); !st) {
    return Fail(SettingError(place, fmt::format("{}: {}", key, st.error().Text())));
  }
  std::string text(platform::TrimSpace(file->text));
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

// Clear http to another machine sends the token or the AppRole secret where anyone on the way
// can read it: refused unless the table says AllowInsecureHTTP = true (noted for a warning).
Status CheckTransport(const toml::table& t, std::string_view place, const std::string& url,
                      SourcesConfig& cfg) {
  bool allowed = false;
  if (const toml::node* n = t.get("AllowInsecureHTTP")) {
    if (!n->is_boolean())
      return Fail(SettingError(place, "AllowInsecureHTTP must be true or false"));
    allowed = n->as_boolean()->get();
  }
  auto origin = http::ParseOrigin(url);
  if (!origin) return Fail(SettingError(place, "BaseURL: " + origin.error().Text()));
  if (origin->scheme != "http" || origin->Loopback()) return {};
  if (!allowed) {
    return Fail(SettingError(
        place, fmt::format("BaseURL uses clear http to another machine ({}), which would send the "
                           "credentials unencrypted; use https, or set AllowInsecureHTTP = true in "
                           "[sources.{}] to accept that",
                           origin->host, place)));
  }
  cfg.insecure_http.emplace_back(place);
  return {};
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
  if (auto st = ResolveSecret(cfg.netbox, "netbox", "WebhookSecret", base_dir, cfg.inline_secret);
      !st) {
    return Fail(st.error());
  }
  // Not a setting of the NetBox client: the events listener takes it.
  if (const toml::node* n = cfg.netbox.get("WebhookSecret")) {
    if (!n->is_string() || n->as_string()->get().empty()) {
      return Fail(SettingError("netbox", "WebhookSecret must be a non-empty text"));
    }
    cfg.webhook_secret = n->as_string()->get();
    cfg.netbox.erase("WebhookSecret");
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
  auto clients = MakeClients(cfg);
  if (!clients) return Fail(clients.error());
  const Clients& c = **clients;
  if (auto st = CheckTransport(cfg.netbox, "netbox", c.netbox.BaseURL, cfg); !st) {
    return Fail(st.error());
  }
  if (auto st = CheckTransport(cfg.vault, "vault", c.vault.App.BaseURL, cfg); !st) {
    return Fail(st.error());
  }
  if (c.licenses) {
    if (auto st = CheckTransport(*cfg.licenses, "licenses", c.licenses->BaseURL, cfg); !st) {
      return Fail(st.error());
    }
  }
  return cfg;
}

namespace {

bool ServerGroup(gid_t gid) {
  if (gid == ::getegid()) return true;
  auto package = ResolveGroup(kPackageGroup);
  return package && *package == gid;
}

}  // namespace

Status CheckFileModes(const std::string& path, const platform::SmallFile& file, bool secret) {
  if ((file.mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(Error::New(fmt::format(
        "'{}' may be written by {}, not only by its owner; remove that write permission "
        "(chmod go-w)",
        path, (file.mode & S_IWOTH) != 0 ? "others" : "its group")));
  }
  if (!secret) return {};
  if ((file.mode & S_IROTH) != 0) {
    return Fail(Error::New(fmt::format(
        "'{}' holds a secret and is readable by others; remove their read permission (chmod o-r)",
        path)));
  }
  if ((file.mode & S_IRGRP) != 0 && !ServerGroup(file.gid)) {
    return Fail(Error::New(fmt::format(
        "'{}' holds a secret and is readable by a group the server does not run as; give it the "
        "group {} or remove the group's read permission (chmod g-r)",
        path, kPackageGroup)));
  }
  return {};
}

Result<std::unique_ptr<Clients>> MakeClients(const SourcesConfig& cfg) {
  auto c = std::make_unique<Clients>();
  if (auto st = Fill(cfg.netbox, "netbox", c->netbox); !st) return Fail(st.error());
  if (auto st = Fill(cfg.vault, "vault", c->vault); !st) return Fail(st.error());
  // The Vault source's own Cleanup logs in: here only what needs no request is checked.
  if (auto st = c->vault.App.Cleanup(); !st) return Fail(SettingError("vault", st.error().Text()));
  if (auto st = c->vault.CheckNames(); !st) return Fail(SettingError("vault", st.error().Text()));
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
