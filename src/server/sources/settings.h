// The [sources.*] tables of the server's configuration: the settings of the NetBox client, of the
// Vault source (with the Vault application client's keys at its own level) and, optionally, of
// the licence client, each under the settings record's own TOML keys:
//
//   [sources.netbox]            BaseURL, Token | TokenFile, TimeoutMs, MaxInFlight, ...,
//                               WebhookSecret | WebhookSecretFile (the secret NetBox signs its
//                               webhooks with; see server.events_listen)
//   [sources.vault]             BaseURL, MountPoint, DomainSuffix, FallbackRealm, ...
//   [sources.vault.AppRole]     RoleID, SecretID | SecretIDFile
//   [sources.vault.RoleSecrets] <secret key> = "<roles>:<password spec>"
//   [sources.licenses]          BaseURL, Token | TokenFile, TimeoutMs, ... (optional)
//
// NetBox and Vault are required together; without [sources] the server reads its folder of
// records. A secret may be given in a file of its own (`<key>File`, relative to the
// configuration's folder, surrounding white space dropped). Such a file, and a configuration
// file that holds a secret itself, must not be readable by others nor by a group other than the
// server's; no configuration or secret file may be writable by anyone but its owner. A BaseURL in
// clear http to a host other than loopback is refused unless the source's table sets
// AllowInsecureHTTP = true. A Vault BaseURL ending in the API's "/v1" and a NetBox one without a
// path are taken as meant (without /v1, with /api), with a note. Errors are one line that names
// the setting as the file writes it ("[sources.vault.AppRole] SecretIDFile '...'"), the value
// unless it is a secret, and the fix.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <toml++/toml.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "datasources/licenses/source/client.h"
#include "datasources/netbox/source/client.h"
#include "datasources/vault/source/client.h"
#include "platform/error.h"
#include "platform/small_file.h"

namespace varnhold::server::sources {

// The checked tables, with every secret file read in (under the secret's own key).
struct SourcesConfig {
  toml::table netbox;
  toml::table vault;
  std::optional<toml::table> licenses;
  // The secret NetBox's webhooks are signed with; empty when none is set.
  std::string webhook_secret;
  // The configuration file itself holds a secret.
  bool inline_secret = false;
  // The sources ("netbox", "vault", "licenses") allowed to use clear http to another machine;
  // each start warns about them.
  std::vector<std::string> insecure_http;
  // Settings taken in a corrected form (a Vault BaseURL ending in /v1), one line each; each start
  // and each check says so.
  std::vector<std::string> notes;
  // The files secrets were read from, by "<table>.<key>" ("vault.AppRole.SecretID"), so that an
  // error about a secret can name where it came from.
  std::map<std::string, std::string> secret_files;
};

// Checks the [sources] table; `base_dir` anchors relative secret file paths.
Result<SourcesConfig> ParseSources(const toml::table& sources, const std::string& base_dir);

// Refuses a configuration or secret file (as read, see platform::ReadSmallFile) that its group or
// others may write, and, when it holds a secret, one that others may read or that a group other
// than the server's (its effective group, or the package's group "varnhold") may read.
Status CheckFileModes(const std::string& path, const platform::SmallFile& file, bool secret);

// Fresh clients filled from the settings and validated; nothing is sent. The Vault source still
// needs its Cleanup (which logs in) and Setup.
struct Clients {
  netbox::Client netbox;
  vault::Client vault;
  std::optional<licenses::Client> licenses;
};
Result<std::unique_ptr<Clients>> MakeClients(const SourcesConfig& cfg);

}  // namespace varnhold::server::sources
