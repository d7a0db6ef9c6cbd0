// The Vault secret source: per-minion secrets, keys, certificates and pillars kept in Vault.
//
// `Client` holds the source's settings (the Vault application client's keys at its own level,
// the key/value mount, the DNS suffix and fallback realm, the role and shared secret specs and
// the PFX password), embeds the application client through which it logs in and reaches Vault,
// and offers the realm operations and the minion lookups. Store layout, relative to MountPoint:
//   minion/{realm}/{id}                             the minion's own secret
//   services/{role}                                 a role's default service pillars
//   common/tenant_group_services/{tg}/{role}        tenant-group override
//   common/tenant_services/{tg}/{tenant}/{role}     tenant override
//   minion_services/{realm}/{id}/{role}             minion override
//   common/tenant_groups/{tg}/..., common/tenants/{tg}/{tenant}/...   tenant (group) pillars
// and on the shared-services mount (SharedServicesMount, "shared_services") the monitoring
// passwords (monitoring/{realm}[/{id}]), on the realm's PKI mount (PKIMountPattern, "pki_{realm}")
// the realm's certificates, new ones issued with the role PKIRole ("server"). Every name taken
// from a request or from NetBox is checked (path_names.h) before it becomes a path segment.
//
// Life cycle: fill the settings, AddLogger, Cleanup (parses the role secret specs), Setup (logs
// in, makes the key/value handle), optionally Start/Stop the token renewal. Lookups may then run
// from many threads at once.
//
// Thread-safety: settings, the parsed specs and the handle are written only during set-up and
// read afterwards. The only lock is the per-ID gate of GetCreateMinion.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/record.h"
#include "datasources/keys.h"
#include "datasources/vault/source/crypto.h"
#include "datasources/vault/source/password.h"
#include "datasources/vault/source/role_secrets.h"
#include "platform/error.h"
#include "platform/id_gate.h"
#include "platform/logger.h"
#include "vaultapp/client.h"

namespace varnhold::vault {

class LiveMinion;

// The default of the PFX password setting.
inline constexpr std::string_view defPfxPassword = "qwpfxbmz";
// The defaults of the Vault names outside MountPoint.
inline constexpr std::string_view defSharedServicesMount = "shared_services";
inline constexpr std::string_view defPKIMountPattern = "pki_{realm}";
inline constexpr std::string_view defPKIRole = "server";
// What PKIMountPattern's realm stands for, exactly once.
inline constexpr std::string_view kRealmPlaceholder = "{realm}";

// role -> secret key -> generator options
using RolePasswordSpecs = std::map<std::string, std::map<std::string, PasswordOptions>>;

// A lookup's answer: the record is given also when its sanity check failed.
struct MinionResult {
  std::shared_ptr<LiveMinion> minion;
  Error err;
};

// What a roster entry needs of a minion's own secret: whether Vault holds the minion and the
// root password stored in it (none while it has none, or none that is text: `err` then).
struct StoredRootPassword {
  bool known = false;
  std::optional<std::string> password;
  Error err;
};

// What a lookup reads of a minion before it may write anything: the ID's check, the realm
// (from the realm listing) and the minion's secret there. An assembly starts it before NetBox
// has said whether the minion exists, and hands it to GetMinion or GetCreateMinion, which then
// read neither again.
struct MinionRead {
  Error invalid;                // the ID cannot be a path segment: nothing was read
  vaultapp::RealmResult realm;  // realm.err: the listing failed, the secret was not read
  bool listingCurrent = false;  // the listing is Vault's own answer, not a kept one
  // The secret as read (a not-found error when Vault has none); absent when not read.
  std::optional<Result<vaultapp::KvSecret>> secret;
};

// A search's answer: one place per matching ID; after a failed lookup the places that follow
// stay empty.
struct MinionsResult {
  std::vector<std::shared_ptr<LiveMinion>> minions;
  Error err;
};

class Client {
 public:
  // ---- settings (field table below) ----
  vaultapp::Client App;  // embedded: its keys stand at this level
  std::string MountPoint;
  std::string DomainSuffix;
  std::string FallbackRealm;
  std::optional<PwSpec> PwSpecRaw;
  std::optional<vault::SharedSecrets> SharedSecrets;
  std::string PfxPassword = std::string(defPfxPassword);
  std::string SharedServicesMount = std::string(defSharedServicesMount);
  std::string PKIMountPattern = std::string(defPKIMountPattern);
  std::string PKIRole = std::string(defPKIRole);

  // The first present logger becomes the source's (and the embedded client's).
  void AddLogger(std::initializer_list<platform::Logger*> loggers);
  // Checks the Vault names, prepares the embedded client and parses PwSpecRaw into the role
  // password specs.
  Status Cleanup();
  // Fails, naming the setting, when SharedServicesMount or PKIRole is not a single path segment
  // (path_names.h), or when PKIMountPattern does not hold kRealmPlaceholder exactly once or does
  // not give one. Sends nothing.
  Status CheckNames() const;
  // The PKI mount of a realm: PKIMountPattern with the realm in lower case.
  std::string PkiMount(std::string_view realm) const;
  // Sets the embedded client up and makes the key/value handle for MountPoint.
  Status Setup();
  // Token renewal of the embedded client (in the background) and its stop.
  Status Start();
  Status Stop();

  // The realm folders below minion/ in the store's metadata, in listing order; none in a store
  // without minions.
  Result<std::vector<std::string>> GetRealms() const;
  // The realm of a minion ID: the labels after the first, once DomainSuffix is stripped, when
  // Vault has that realm; else FallbackRealm (found = false), also in a store without realms.
  // On a listing error the candidate is given with the error. The listing is the one shared by
  // the lookups unless `listing` asks Vault itself (kOwn).
  vaultapp::RealmResult GetRealmFromFqdn(std::string_view fqdn,
                                         http::Sharing listing = http::Sharing::kShared) const;
  // The minion IDs of one realm; of every realm (an ID kept in two realms occurs twice).
  Result<std::vector<std::string>> getMinionsInRealm(std::string_view realm) const;
  Result<std::vector<std::string>> getMinionList() const;
  Result<std::vector<std::string>> getMinionList(const std::vector<std::string>& realms) const;
  // Realm -> PKI role names of the realm's PKI mount; every realm asked for is a key (an
  // empty list when its listing failed). No realms given: every realm of GetRealms.
  Result<PkiRealmRoles> GetPkiRealmRoles(const std::vector<std::string>& realms = {}) const;

  // Reads what a lookup of `id` needs before it may write (see MinionRead); `realms`, when
  // given, is the realm listing already read (GetRealms' answer) and no listing is sent.
  MinionRead ReadMinion(std::string_view id,
                        const Result<std::vector<std::string>>* realms = nullptr) const;

  // Lookups (each runs the minion's sanity check). Without `read`, they read it first.
  MinionResult GetMinion(std::string_view id);
  MinionResult GetMinion(std::string_view id, MinionRead read);
  MinionResult GetCreateMinion(std::string_view id);
  MinionResult GetCreateMinion(std::string_view id, MinionRead read);
  MinionsResult GetMinionsGlob(std::string_view pattern);
  // The minion's secret read as GetMinion reads it, without creating, generating or writing
  // anything; `realms` as for ReadMinion.
  StoredRootPassword GetStoredRootPassword(
      std::string_view id, const Result<std::vector<std::string>>* realms = nullptr) const;
  MinionsResult GetMinionsRegex(std::string_view pattern);
  // The minion as GetCreateMinion would give it, with nothing written, issued or revoked
  // (LiveMinion::SetNoWrite): a minion Vault does not hold is filled from an empty secret
  // (version 0) in the realm it would be made in, so every value of it shows as one that
  // would be generated.
  MinionResult ExplainMinion(std::string_view id);

  // Hidden state, read by the minions.
  const RolePasswordSpecs& pwspec() const { return pwspec_; }
  const std::optional<vaultapp::KvV2>& engine() const { return engine_; }
  platform::Logger& log() const { return *log_; }

 private:
  friend MinionResult GetCreateMinion(std::string_view id, Client& client);
  friend MinionResult GetCreateMinion(std::string_view id, Client& client, MinionRead read);
  template <class Matcher>
  MinionsResult search(std::string_view kind, std::string_view pattern, const Matcher& match);

  RolePasswordSpecs pwspec_;
  std::optional<vaultapp::KvV2> engine_;
  platform::Logger* log_ = &platform::Null();
  // Serialises GetCreateMinion per minion ID, so that two lookups of one new minion in this
  // process do not both fill it: the second waits and then finds what the first stored.
  std::shared_ptr<platform::IDGate> gate_ = std::make_shared<platform::IDGate>();
};

// Package-level lookups. The client must outlive the records they return.
MinionResult GetMinion(std::string_view id, Client& client);
MinionResult GetMinion(std::string_view id, Client& client, MinionRead read);
MinionResult GetCreateMinion(std::string_view id, Client& client);
MinionResult GetCreateMinion(std::string_view id, Client& client, MinionRead read);
// Creates minion/{realm}/{id} holding only its creation stamp, then looks it up; the realm is
// found in Vault's own listing, not the shared one, so that a realm made since that was read is
// not taken for the fallback. A secret whose latest version was deleted (`vault kv delete`) is
// made again over it, with a warning. A minion that exists already gives neither record nor
// error.
MinionResult CreateMinion(std::string_view id, Client& client);

// The creation stamp: "2006-01-02 15:04:05.123 +0000 UTC" (fraction without trailing zeros).
std::string CreationStamp(std::chrono::system_clock::time_point now);

}  // namespace varnhold::vault

namespace varnhold::codec {

template <>
struct Record<vault::Client> {
  static constexpr std::string_view kTypeName = "vault.Client";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    using C = vault::Client;
    return std::tuple{
        F(&C::App, "Client", Part(",inline")),
        F(&C::MountPoint, "MountPoint",
          Toml(K("mount_point", "Mount Point", "mountPoint"), "MountPoint", "required")),
        F(&C::DomainSuffix, "DomainSuffix",
          Toml(K("domain_suffix", "Domain Suffix", "domainSuffix"), "DomainSuffix", "required")),
        F(&C::FallbackRealm, "FallbackRealm",
          Toml(K("fallback_realm", "Fallback Realm", "fallbackRealm"), "FallbackRealm",
               "required")),
        F(&C::PwSpecRaw, "PwSpecRaw",
          Toml(K("role_secrets", "Role Secrets", "roleSecrets") | kOmit, "RoleSecrets")),
        F(&C::SharedSecrets, "SharedSecrets",
          Toml(K("shared_secrets", "Shared Secrets", "sharedSecrets") | kOmit, "SharedSecrets")),
        F(&C::PfxPassword, "PfxPassword",
          Toml(K("pfx_password", "PFX Password", "pfxPassword") | kOmit | kSecret, "PfxPassword")),
        F(&C::SharedServicesMount, "SharedServicesMount",
          Toml(K("shared_services_mount", "Shared Services Mount", "sharedServicesMount") | kOmit,
               "SharedServicesMount")),
        F(&C::PKIMountPattern, "PKIMountPattern",
          Toml(K("pki_mount_pattern", "PKI Mount Pattern", "pkiMountPattern") | kOmit,
               "PKIMountPattern")),
        F(&C::PKIRole, "PKIRole", Toml(K("pki_role", "PKI Role", "pkiRole") | kOmit, "PKIRole")),
    };
  }();
};

}  // namespace varnhold::codec
