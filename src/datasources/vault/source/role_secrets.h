// Settings of the role secrets and shared secrets of the Vault source.
//
// `PwSpec` maps a secret key to a raw role-secret text: a role name, optionally followed by ":"
// and a password spec ("dbserver:l20,L24,dxyz"). `SharedSecrets` maps a minion role to the
// shared roles it draws on and, for each, the keys it takes from that role's service secret.
// A spec is a comma-separated list of items, each a letter and its value (see convertPwSpec).
// Both are plain tables in TOML, JSON and YAML and have XML forms of their own:
//   <roleSecrets><pwspec secretKey="db_password">dbserver:l20</pwspec>...</roleSecrets>
//   <sharedSecrets><minionRoles><minionRole role="web"><sharedRoles>
//     <sharedRole role="db"><sharedKey>host</sharedKey>...</sharedRole>
//   </sharedRoles></minionRole></minionRoles></sharedSecrets>
//
// Thread-safety: plain value types; concurrent reads are safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "codec/hooks.h"
#include "datasources/vault/source/password.h"
#include "platform/error.h"

namespace varnhold::vault {

struct PwSpec {
  std::map<std::string, std::string> Entries;  // secret key -> raw text
  bool empty() const { return Entries.empty(); }
  friend bool operator==(const PwSpec&, const PwSpec&) = default;
};

struct SharedSecrets {
  // minion role -> shared role -> keys
  std::map<std::string, std::map<std::string, std::vector<std::string>>> Roles;
  bool empty() const { return Roles.empty(); }
  friend bool operator==(const SharedSecrets&, const SharedSecrets&) = default;
};

void EncodeJson(const PwSpec& v, codec::JsonWriter& w);
Status DecodeJson(PwSpec& v, codec::Value& in);
void EncodeYaml(const PwSpec& v, codec::YamlWriter& w);
Status EncodeXml(const PwSpec& v, codec::XmlWriter& w, std::string_view name);
Status DecodeXml(PwSpec& v, const codec::XmlNode& node);

void EncodeJson(const SharedSecrets& v, codec::JsonWriter& w);
Status DecodeJson(SharedSecrets& v, codec::Value& in);
void EncodeYaml(const SharedSecrets& v, codec::YamlWriter& w);
Status EncodeXml(const SharedSecrets& v, codec::XmlWriter& w, std::string_view name);
Status DecodeXml(SharedSecrets& v, const codec::XmlNode& node);

// The shared default generator options: letters, digits and symbols, 4 upper-case, 4 lower-case
// and 4 digits at least, 12 to 16 characters. Used for root passwords and for role secrets
// without a written spec.
const PasswordOptions& defaultPasswordSpec();
// The monitoring passwords: exactly 32 letters and digits.
const PasswordOptions& monitoringPasswordSpec();

// A written spec into generator options. A blank spec gives the default options. Otherwise the
// items (split at ",", not trimmed) start from the base options (PasswordOptions{}):
//   a n s      letters / digits / symbols off      S   extended symbols on
//   uN UN NN   upper-case / lower-case / digit count
//   yN YN      symbol / extended-symbol count
//   lN LN      minimum / maximum length
//   dTEXT      disabled characters                  eTEXT   explicit character set
// Empty items and unknown letters are ignored; a later item replaces an earlier one. A letter
// that needs a value and has none, or a negative number: errs::ErrInvalidPwSpec; a value that is
// not a decimal integer: an error naming it.
Result<PasswordOptions> convertPwSpec(std::string_view spec);

// Parses PwSpecRaw: role -> secret key -> options. The raw text is split at its first ":"
// (role before, spec after); without ":" the options are the default ones.
struct ParsedRoleSpecs {
  std::map<std::string, std::map<std::string, PasswordOptions>> specs;
  Error err;
  std::string failedSpec;  // the password options text whose conversion failed
};
ParsedRoleSpecs ParseRoleSpecs(const PwSpec& raw);

}  // namespace varnhold::vault
