/*
 * Turns the [sources] table of the configuration into a checked SourcesConfig and, through
 * MakeClients, into filled clients. ParseSources first checks which sources are named and copies
 * their tables. It then replaces each `<key>File` with the trimmed text of that file, after
 * checking the file's modes, and lifts the webhook secret out of the netbox table. Next it
 * corrects two known BaseURL forms, builds the clients once so that every field rule runs, and
 * checks each source's transport against the URL as the client holds it. Secrets must be resolved
 * and URLs corrected before MakeClients, because the clients only read the plain keys. Every error
 * is one line that starts with "config: ".
 */
#include "server/sources/settings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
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

// Size cap handed to platform::ReadSmallFile for each secret file: 64 * 1024 = 65536 bytes.
constexpr std::size_t kMaxSecretFileBytes = 64 * 1024;

// The group the package installs the configuration for.
constexpr const char* kPackageGroup = "varnhold";

// One line: the validator joins its failures with "\n".
std::string OneLine(std::string_view text) {
  std::string out;
  // Each '\n' becomes "; " and every other character is copied as is, so "a\nb" gives "a; b".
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
  // For example, place "vault.AppRole" with "SecretIDFile must be a file path" gives "config:
  // sources.vault.AppRole: SecretIDFile must be a file path".
  return Error::New(fmt::format("config: sources.{}: {}", place, OneLine(what)));
}

// Reads a secret kept in a file of its own; its contents never reach an error text.
Result<std::string> ReadSecretFile(const std::string& path, std::string_view place,
                                   std::string_view key) {
  auto file = platform::ReadSmallFile(path, {.cap = kMaxSecretFileBytes, .follow_links = true});
  if (!file) {
    std::string why = file.error().Text();
    // The ownership hint is added only when access() reports EACCES. Any other failed read, such
    // as a missing file, keeps the read's own text alone.
    if (::access(path.c_str(), R_OK) != 0 && errno == EACCES) {
      // Typically a file root made for itself, checked as root: the service's user fails on it.
      const passwd* pw = ::getpwuid(::geteuid());
      const group* gr = ::getgrgid(::getegid());
      // With no passwd or group entry, the numeric id is shown instead of a name.
      const std::string user = pw != nullptr ? pw->pw_name : std::to_string(::geteuid());
      const std::string grp = gr != nullptr ? gr->gr_name : std::to_string(::getegid());
      why += fmt::format(
          "; the user {} that the server runs as cannot read it: give it the group {} and mode "
          "0640 (chown root:{} '{}'; chmod 0640 '{}')",
          user, grp, grp, path, path);
    }
    // `key` here is the file key, such as "TokenFile", so the error names the setting and its path
    // but never the file's contents.
    return Fail(SettingError(place, fmt::format("{}: {}", key, why)));
  }
  // `secret` is true, so read permission for others or a foreign group is refused on top of the
  // write checks.
  if (auto st = CheckFileModes(path, *file, true); !st) {
    return Fail(SettingError(place, fmt::format("{}: {}", key, st.error().Text())));
  }
  // Surrounding white space is dropped, so the newline that `echo` leaves is ignored. A file
  // holding only white space counts as empty.
  std::string text(platform::TrimSpace(file->text));
  if (text.empty()) {
    return Fail(SettingError(place, fmt::format("{}: '{}' is empty", key, path)));
  }
  return text;
}

// Replaces `<key>File` in `t` with `<key>` read from that file (noting the file); notes an inline
// `<key>`.
Status ResolveSecret(toml::table& t, std::string_view place, const std::string& key,
                     const std::string& base_dir, SourcesConfig& cfg) {
  const std::string file_key = key + "File";
  const toml::node* file = t.get(file_key);
  const bool given = t.contains(key);
  // With no file key there is nothing to read. An inline key only marks the configuration file as
  // holding a secret, which callers then pass as `secret` to CheckFileModes.
  if (file == nullptr) {
    cfg.inline_secret = cfg.inline_secret || given;
    return {};
  }
  // Both forms at once are refused rather than letting one win.
  if (given) {
    return Fail(SettingError(place, fmt::format("give {} or {}, not both", key, file_key)));
  }
  const auto* path = file->as_string();
  // A non-string value, such as a number, fails as_string() and is reported like an empty path.
  if (path == nullptr || path->get().empty()) {
    return Fail(SettingError(place, fmt::format("{} must be a file path", file_key)));
  }
  std::filesystem::path p(path->get());
  // A relative path is joined to base_dir: "/etc/vh" with "netbox.token" gives
  // "/etc/vh/netbox.token". lexically_normal folds "a/../b" to "b" without touching the
  // filesystem. An absolute path is kept as written.
  if (p.is_relative()) p = std::filesystem::path(base_dir) / p;
  const std::string resolved = p.lexically_normal().string();
  auto secret = ReadSecretFile(resolved, place, file_key);
  if (!secret) return Fail(secret.error());
  // Recorded under "<place>.<key>", such as "vault.AppRole.SecretID", which is the same key
  // FieldText builds to name the file in a uuid error.
  cfg.secret_files[fmt::format("{}.{}", place, key)] = resolved;
  // The file key is swapped for the plain key, so the client fill sees the secret exactly as if it
  // were written inline.
  t.erase(file_key);
  t.insert_or_assign(key, std::move(*secret));
  return {};
}

// Returns a copy of the named table. A missing name gives the "is required" error and a non-table
// gives "must be a table".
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
  // AllowInsecureHTTP is type-checked whenever it is present, even when the URL uses https.
  if (const toml::node* n = t.get("AllowInsecureHTTP")) {
    if (!n->is_boolean())
      return Fail(SettingError(place, "AllowInsecureHTTP must be true or false"));
    allowed = n->as_boolean()->get();
  }
  auto origin = http::ParseOrigin(url);
  if (!origin) return Fail(SettingError(place, "BaseURL: " + origin.error().Text()));
  // Any scheme other than http, and http to a loopback host, pass without being noted.
  if (origin->scheme != "http" || origin->Loopback()) return {};
  if (!allowed) {
    return Fail(SettingError(
        place, fmt::format("BaseURL uses clear http to another machine ({}), which would send the "
                           "credentials unencrypted; use https, or set AllowInsecureHTTP = true in "
                           "[sources.{}] to accept that",
                           origin->host, place)));
  }
  // Clear http to a remote host is accepted only here, and the source is listed so that each start
  // can warn.
  cfg.insecure_http.emplace_back(place);
  return {};
}

// The keys whose values never reach an error text.
bool SecretKey(std::string_view key) {
  // Fields whose values FieldText never shows, matched against the validator's field name.
  return key == "Token" || key == "SecretID" || key == "RoleID" || key == "PfxPassword";
}

// A value as an error may show it: text quoted, numbers and booleans as written.
std::string Shown(const toml::node* n) {
  if (n == nullptr) return {};
  // Text goes through UrlForText before quoting. Each later branch pairs value<T> with an is_*
  // check, so a node is shown only as its own kind. Tables, arrays, dates and a missing node all
  // give "", which FieldText reads as "nothing to show".
  if (const auto* text = n->as_string())
    return fmt::format("'{}'", platform::UrlForText(text->get()));
  if (auto i = n->value<std::int64_t>(); i && n->is_integer()) return std::to_string(*i);
  if (auto d = n->value<double>(); d && n->is_floating_point()) return fmt::format("{}", *d);
  if (auto b = n->value<bool>(); b && n->is_boolean()) return *b ? "true" : "false";
  return {};
}

// What a failed rule asks for, in words ("at least 1").
std::string Wanted(std::string_view tag) {
  // A tag such as "gte=1" splits at the first '=' into rule "gte" and argument "1", giving "at
  // least 1". With no '=' the argument is empty. An unknown rule falls back to "valid (<tag>)".
  const auto eq = tag.find('=');
  const std::string_view rule = tag.substr(0, eq);
  const std::string_view arg = eq == std::string_view::npos ? "" : tag.substr(eq + 1);
  if (rule == "gte" || rule == "min") return fmt::format("at least {}", arg);
  if (rule == "lte" || rule == "max") return fmt::format("at most {}", arg);
  if (rule == "gt") return fmt::format("greater than {}", arg);
  if (rule == "lt") return fmt::format("less than {}", arg);
  if (rule == "oneof") return fmt::format("one of: {}", arg);
  if (rule == "hostname_port") return "host:port";
  return fmt::format("valid ({})", tag);
}

// An example of each source's BaseURL, for the hint of a bad one.
std::string_view ExampleURL(std::string_view place) {
  if (place == "vault") return "https://vault.example.org:8200";
  if (place == "netbox") return "https://netbox.example.org/api";
  // Any other place, which in this file means "licenses", gets this example.
  return "https://assets.example.org";
}

// One failed rule in the operator's terms: the setting as the file writes it, its value unless it
// is a secret (or the file a secret came from), and what to do.
std::string FieldText(const SourcesConfig& cfg, std::string_view place, const toml::table& t,
                      const codec::FieldFailure& f) {
  // A namespace ending in ".AppRole" means the failing field is in the nested AppRole record. The
  // table name and the lookup both move one level down, to [sources.<place>.AppRole] and
  // t["AppRole"].
  const bool in_approle = f.ns.ends_with(".AppRole");
  const std::string table_place =
      in_approle ? fmt::format("{}.AppRole", place) : std::string(place);
  const std::string table = fmt::format("[sources.{}]", table_place);
  const toml::table* holder = in_approle ? t["AppRole"].as_table() : &t;
  const toml::node* node = holder != nullptr ? holder->get(f.field) : nullptr;
  // A secret field shows no value, even when it was written inline.
  const std::string value = SecretKey(f.field) ? std::string() : Shown(node);
  const auto file = cfg.secret_files.find(fmt::format("{}.{}", table_place, f.field));
  if (f.unknown_tag) {
    return fmt::format("{} {}: unknown validation rule '{}'", table, f.field, f.tag);
  }
  if (f.tag == "required") {
    // table.substr drops the closing ']', so "[sources.vault]" becomes "[sources.vault.AppRole] is
    // missing".
    if (f.field == "AppRole") {
      return fmt::format("{}.AppRole] is missing: give its RoleID and SecretIDFile",
                         table.substr(0, table.size() - 1));
    }
    if (f.field == "Token" || f.field == "SecretID") {
      return fmt::format(
          "{} {} is missing: give {}File, the path of a file that holds it alone (or {} itself, "
          "in a configuration file readable by the server alone)",
          table, f.field, f.field, f.field);
    }
    return fmt::format("{} {} is missing", table, f.field);
  }
  if (f.tag == "http_url" || f.tag == "url") {
    return fmt::format("{} {} {} is not an http or https URL; give it as {}", table, f.field,
                       value.empty() ? "''" : value, ExampleURL(place));
  }
  // The value came from a file, so only its form is described: whether it still holds a space, tab
  // or newline after trimming.
  if (f.tag == "uuid" && file != cfg.secret_files.end()) {
    // The file's contents stay out of the text; only their form is described.
    const auto* text = holder != nullptr ? (*holder)[f.field].as_string() : nullptr;
    const bool words = text != nullptr && text->get().find_first_of(" \t\n") != std::string::npos;
    return fmt::format(
        "{} {}File '{}' does not hold a {} alone (a UUID){}; write only the value into it, as "
        "`vault write -f -field=secret_id auth/approle/role/<role>/secret-id` prints it",
        table, f.field, file->second, f.field,
        words ? ": it holds several words, like the table `vault write` prints without -field"
              : "");
  }
  if (f.tag == "uuid") {
    const std::string_view source =
        f.field == "RoleID"
            ? "`vault read -field=role_id auth/approle/role/<role>/role-id`"
            : "`vault write -f -field=secret_id auth/approle/role/<role>/secret-id`";
    return fmt::format("{} {} is not a UUID; give the value {} prints", table, f.field, source);
  }
  // An empty value, meaning a secret or a kind Shown skips, leaves the value out of the sentence.
  if (value.empty()) return fmt::format("{} {} must be {}", table, f.field, Wanted(f.tag));
  return fmt::format("{} {} {} must be {}", table, f.field, value, Wanted(f.tag));
}

template <class C>
Status Fill(const SourcesConfig& cfg, const toml::table& t, std::string_view place, C& client) {
  // A decoding failure, such as BaseURL = 5, stops here with the source named. Otherwise every
  // field-rule failure is collected and joined with "; " into one error.
  if (auto st = codec::FromToml(t, client); !st)
    return Fail(SettingError(place, st.error().Text()));
  const std::vector<codec::FieldFailure> failures = codec::FieldFailures(client);
  if (failures.empty()) return {};
  std::string text = "config: ";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) text += "; ";
    text += FieldText(cfg, place, t, failures[i]);
  }
  return Fail(Error::New(std::move(text)));
}

// A Vault BaseURL with the API's "/v1" (the client adds it to every path) and a NetBox one with no
// path at all (its API root is "/api"): what was meant is clear, so it is taken, with a note.
void NormaliseBaseURL(toml::table& t, std::string_view place, SourcesConfig& cfg) {
  const auto* node = t.get_as<std::string>("BaseURL");
  if (node == nullptr) return;
  std::string url = node->get();
  while (url.ends_with('/')) url.pop_back();
  std::string why;
  if (place == "vault" && url.ends_with("/v1")) {
    url.resize(url.size() - 3);
    why = "ends in /v1, which the server adds to every request itself";
  } else if (place == "netbox") {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos || url.find('/', scheme + 3) != std::string::npos) return;
    url += "/api";
    why = "has no path; NetBox's API root is /api";
  } else {
    return;
  }
  // The note shows both the URL as written and the URL used, each passed through UrlForText.
  cfg.notes.push_back(fmt::format("[sources.{}] BaseURL '{}' {}: using '{}'.", place,
                                  platform::UrlForText(node->get()), why,
                                  platform::UrlForText(url)));
  t.insert_or_assign("BaseURL", url);
}

}  // namespace

Result<SourcesConfig> ParseSources(const toml::table& sources, const std::string& base_dir) {
  // Unknown sources are refused before anything else is read, so a misspelt table never counts as
  // merely absent.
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

  // Secrets are resolved before MakeClients below, because the clients read only the plain keys.
  if (auto st = ResolveSecret(cfg.netbox, "netbox", "Token", base_dir, cfg); !st) {
    return Fail(st.error());
  }
  if (auto st = ResolveSecret(cfg.netbox, "netbox", "WebhookSecret", base_dir, cfg); !st) {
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
    if (auto st = ResolveSecret(*cfg.licenses, "licenses", "Token", base_dir, cfg); !st) {
      return Fail(st.error());
    }
  }
  // Resolved only when AppRole is a table. When it is missing, the validator's "required" rule
  // reports it later.
  if (toml::table* approle = cfg.vault["AppRole"].as_table()) {
    if (auto st = ResolveSecret(*approle, "vault.AppRole", "SecretID", base_dir, cfg); !st) {
      return Fail(st.error());
    }
  }
  // PfxPassword has no file form here, so its presence alone marks the configuration file as
  // holding a secret.
  cfg.inline_secret = cfg.inline_secret || cfg.vault.contains("PfxPassword");
  // Corrected before the clients are built, so both the field rules and CheckTransport see the
  // corrected URL.
  NormaliseBaseURL(cfg.vault, "vault", cfg);
  NormaliseBaseURL(cfg.netbox, "netbox", cfg);

  // Every setting is checked now, so that a bad one stops the start rather than a lookup.
  auto clients = MakeClients(cfg);
  if (!clients) return Fail(clients.error());
  const Clients& c = **clients;
  // The transport is checked on the client's BaseURL rather than the table's. For licenses, the
  // client's value differs from the one written.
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
  // The process's effective group is accepted first. The package group is accepted only if it
  // resolves by name, so a failed lookup means "not the server's".
  if (gid == ::getegid()) return true;
  auto package = ResolveGroup(kPackageGroup);
  return package && *package == gid;
}

}  // namespace

Status CheckFileModes(const std::string& path, const platform::SmallFile& file, bool secret) {
  // This check applies to every file, secret or not. When both group and others may write, the
  // message names "others".
  if ((file.mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(Error::New(fmt::format(
        "'{}' may be written by {}, not only by its owner; remove that write permission "
        "(chmod go-w)",
        path, (file.mode & S_IWOTH) != 0 ? "others" : "its group")));
  }
  if (!secret) return {};
  // For example, mode 0604 is refused here.
  if ((file.mode & S_IROTH) != 0) {
    return Fail(Error::New(fmt::format(
        "'{}' holds a secret and is readable by others; remove their read permission (chmod o-r)",
        path)));
  }
  // For example, mode 0640 passes only when the file's group is the server's.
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
  // The order is netbox, vault, then licenses, and the first failure stops with that source's
  // error alone.
  if (auto st = Fill(cfg, cfg.netbox, "netbox", c->netbox); !st) return Fail(st.error());
  if (auto st = Fill(cfg, cfg.vault, "vault", c->vault); !st) return Fail(st.error());
  // The Vault source's own Cleanup logs in: here only what needs no request is checked.
  if (auto st = c->vault.App.Cleanup(); !st) return Fail(SettingError("vault", st.error().Text()));
  if (auto st = c->vault.CheckNames(); !st) return Fail(SettingError("vault", st.error().Text()));
  if (c->vault.PwSpecRaw) {
    // The role specs are parsed only to check them. The parsed result is discarded.
    if (Error err = vault::ParseRoleSpecs(*c->vault.PwSpecRaw).err) {
      return Fail(SettingError("vault", "RoleSecrets: " + err.Text()));
    }
  }
  if (cfg.licenses) {
    // The licence client is created empty and filled only when its table exists, so its absence
    // leaves Clients::licenses empty.
    c->licenses.emplace();
    if (auto st = Fill(cfg, *cfg.licenses, "licenses", *c->licenses); !st) {
      return Fail(st.error());
    }
    if (auto st = c->licenses->Cleanup(); !st) {
      return Fail(SettingError("licenses", st.error().Text()));
    }
  }
  return c;
}

}  // namespace varnhold::server::sources
