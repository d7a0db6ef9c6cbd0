// A Vault minion as the source works on it: the record (`Minion`, what is encoded) together
// with its hidden state: the five guarded maps behind the record's pillar fields, the key/value
// handle, the secret as last read, the realm and path, the tenant and role lists and the
// parsed objects behind its certificate.
//
// Filling: the lookup makes the minion with its secret and runs SanityCheck (passwords, Salt
// key pair, certificate); the server may then ApplyTenant, read tenant (group) pillars and
// ApplyRoles (role secrets, service and shared pillars). Generated values are recorded as
// changes and written into the minion's own secret by `update` (a key/value patch of exactly
// the changed keys); a failed write leaves them pending.
//
// Several servers may fill one minion at once; Vault's check-and-set is what keeps them
// apart. Every write of the minion's secret names the version last read (or written) by this
// minion. On a conflict the secret is read again, every value Vault now holds replaces the
// generated one (it may be another server's, already handed out), only what is still missing
// is written, and the write is tried again, vaultapp::kCasAttempts times at most. A certificate
// is issued or signed once and cannot be made again: its key and serial are written straight
// after Vault's answer, before anything that may fail, and the certificate and chain are taken
// from that answer. A write of it that got no answer (a time-out, a reset, a 5xx, perhaps from
// a proxy after Vault wrote) is a question, not a failure: the secret is read again, and holds
// the new serial (the write happened) or is written again. A certificate is revoked only when
// Vault's secret does not hold it: when another server's certificate was stored first (that
// one is used), or when storing it failed for certain. A stored certificate that was revoked
// is never served: a new one replaces it.
//
// Values of the minion's own secret that are read as text (passwords, keys, serial) and hold
// anything else fail the lookup with NotText: they are neither served nor replaced.
//
// Precedence of the service pillars of a role: minion override, then tenant-group override,
// then tenant override, then the default; the first found replaces the others whole. Merged
// pillars: the minion's own secret beats a role secret, which beats a service value.
//
// Thread-safety: tasks of one operation fill one minion at once. The five maps are reached only
// through the lock* operations, each of which holds one map's lock for the duration of a map
// access: never two locks at once, never a lock across a Vault call. The writes of the
// minion's secret (and the secret as last read, their base) are serialised by one more lock,
// held across those writes and taking map locks inside it. The getters return copies
// taken under the read lock. Each task of the sanity check writes only its own record fields.
// The public operations themselves (SanityCheck, ApplyTenant, ApplyRoles, the tenant reads,
// update) are called by one caller at a time.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "codec/value.h"
#include "datasources/vault/records.h"
#include "datasources/vault/source/crypto.h"
#include "platform/error.h"
#include "platform/logger.h"
#include "platform/once_map.h"
#include "vaultapp/api.h"

namespace varnhold::vault {

class Client;

// "the stored value of "<key>" is not text"
Error NotText(std::string_view key);
// The text stored under `key` (`value`, read from it); none when absent; NotText when it holds
// anything else.
Result<std::optional<std::string>> StoredText(const codec::Value* value, std::string_view key);
Result<std::optional<std::string>> StoredText(const codec::Object& data, std::string_view key);

// A certificate with its chain as fetched from a PKI mount. `missing` is true when the mount
// does not know the serial, or has revoked it (so a new certificate may be issued); any other
// failure is `err`.
struct FetchedCert {
  std::string cert;
  std::string rootCert;
  std::vector<std::string> issuerCerts;
  bool missing = false;
  Error err;
};

// The pillars of a tenant group (of a tenant), as GetTenantGroupSecrets (GetTenantSecrets)
// reads them, into `out`: they need only the names, not the minion.
Status ReadTenantGroupPillars(Client& client, std::string_view tenantGroup, codec::AnyMap& out);
Status ReadTenantPillars(Client& client, std::string_view tenantGroup, std::string_view tenant,
                         codec::AnyMap& out);

class LiveMinion {
 public:
  // `engine` and `secret` may be absent; `get` then makes and reads them.
  LiveMinion(std::string id, Client& client, std::string realm,
             std::optional<vaultapp::KvV2> engine, std::optional<vaultapp::KvSecret> secret);
  LiveMinion(const LiveMinion&) = delete;
  LiveMinion& operator=(const LiveMinion&) = delete;

  // The encoded record. Read it once the operations that fill it have returned.
  const Minion& record() const { return rec_; }
  const std::string& realm() const { return realm_; }
  const std::string& secretPath() const { return secretPath_; }
  const CertNative& certNative() const { return certNative_; }

  // ---- explaining ----
  // From now on nothing is written, issued or revoked: generated values stay pending changes
  // (lockGetChanges), a monitoring password that would be stored is only set in the record,
  // and a certificate that would be issued or signed is left out and named by wouldIssue.
  void SetNoWrite() { noWrite_ = true; }
  bool noWrite() const { return noWrite_; }
  // The certificate request a lookup would make; none when the stored one serves.
  struct CertRequest {
    std::string op;  // "issue" or "sign"
    std::string mount;
    std::string role;
  };
  const std::optional<CertRequest>& wouldIssue() const { return wouldIssue_; }
  const std::optional<vaultapp::KvSecret>& secret() const { return secret_; }

  // ---- lookup steps ----
  // Fills passwords, key pair and certificate (five tasks at once), then writes back.
  Status SanityCheck();
  // Loads the minion's own secret into the other values, once.
  Status get();

  // ---- tenant and roles ----
  // A non-empty name replaces the earlier one. Run before ApplyRoles.
  void ApplyTenant(std::string_view tenantGroup, std::string_view tenant);
  // Every secret at or below common/tenant_groups/{tg} (common/tenants/{tg}/{tenant}) into
  // TenantGroupValues (TenantValues), keyed by the path below that root. An empty name reads
  // nothing.
  Status GetTenantGroupSecrets(std::string_view tenantGroup);
  Status GetTenantSecrets(std::string_view tenantGroup, std::string_view tenant);
  // The tenant-group and tenant pillars as read beforehand (ReadTenant*Pillars).
  void SetTenantPillars(codec::AnyMap tenantGroupValues, codec::AnyMap tenantValues);
  // Role secrets (one task per role and secret key), service and shared pillars, write-back.
  // An absent list does nothing.
  Status ApplyRoles(const std::optional<std::vector<std::string>>& roles);
  Status getCluster();
  // The service pillars of one role by precedence (see above); none when nothing is stored.
  Result<std::optional<codec::Object>> getClusterSecret(std::string_view role, bool tenantGroup,
                                                        bool tenant, bool minion) const;
  Status getShared();
  // shared role -> key -> value for one minion role's spec; none when no key was found.
  Result<std::optional<RoleMap>> getSharedFromSpec(
      const std::map<std::string, std::vector<std::string>>* spec) const;

  // ---- publishing ----
  void mergePillars();
  Status update();
  bool IsChanged() const;

  // ---- sanity check tasks ----
  Status getRootPassword();
  Status getMonPassword();
  Status getRealmMonPassword();
  Status getMinionKeys();
  Status getCert();
  FetchedCert fetchCert(std::string_view mount, std::string_view serial) const;

  // ---- guarded maps ----
  void lockSetOther(codec::Object values);
  codec::Object lockGetOther() const;
  std::optional<codec::Value> lockGetOtherVal(std::string_view key) const;
  void lockDelOther(std::string_view key);
  bool lockMoveOtherValToRole(std::string_view key, std::string_view role,
                              std::optional<std::string_view> roleKey = {});
  void lockAddRoleVal(std::string_view role, std::string_view key, codec::Value value);
  // Sets `key` to `value` in every role that has the key.
  void lockReplaceRoleVal(std::string_view key, const codec::Value& value);
  RoleMap lockGetRoles() const;
  void lockAddCluster(std::string_view role, codec::Object values);
  RoleMap lockGetClusters() const;
  void lockAddShared(std::string_view role, RoleMap values);
  std::map<std::string, std::optional<RoleMap>> lockGetShared() const;
  void lockAddChange(std::string_view key, codec::Value value);
  void lockAddChanges(codec::Object values);
  // The pending changes; none when there are none.
  std::optional<codec::Object> lockGetChanges() const;
  // Removes the entries of `written` that still hold the value written, and the change map
  // when it is then empty: a change recorded while the write was under way stays pending.
  void lockClearChanges(const codec::Object& written);

 private:
  // What Vault holds of a certificate: its serial and key as stored in the minion's secret.
  struct StoredCert {
    std::optional<std::string> serial, key;
  };
  // What became of the write of a new certificate, as Vault's secret tells it.
  struct CertWrite {
    enum class Outcome {
      kStored,     // Vault holds it
      kTheirs,     // Vault holds another server's, in `theirs`
      kNotStored,  // Vault does not hold it, and this lookup could not store it (`err`)
      kUnknown,    // whether Vault holds it could not be read back (`err`)
    } outcome = Outcome::kStored;
    StoredCert theirs;
    Error err;
  };

  Status monPassword(std::string_view path, std::optional<std::string>& field,
                     http::Sharing sharing);
  // The record's published fields from the guarded maps.
  void compose();
  // Writes the pending changes (check-and-set, see the file comment).
  Status writeChanges();
  // Takes a value that Vault holds for `key` instead of the one generated.
  Status adoptStored(std::string_view key, const codec::Value& stored);
  // The minion's secret read again (under writeMu_).
  Status reread();
  // Writes a new certificate's serial (and key, when given) unless Vault meanwhile holds
  // another certificate than `replaced` (the serial read before it was made): that one is
  // then given, and nothing is written.
  CertWrite storeCert(const std::string& serial, const std::optional<std::string>& key,
                      const std::optional<std::string>& replaced);
  // Revokes a certificate nobody will use; a refusal is logged with the serial.
  void revokeCert(std::string_view mount, const std::string& serial, std::string_view why) const;
  platform::Logger& log() const;

  Minion rec_;

  mutable std::shared_mutex clusterValLock, roleValLock, otherValLock, sharedValLock, changeLock;
  RoleMap lockedClusterValues;
  RoleMap lockedRoleValues;
  codec::Object lockedOtherValues;
  std::map<std::string, std::optional<RoleMap>> lockedSharedValues;
  std::optional<codec::Object> changed;

  std::optional<vaultapp::KvV2> engine_;
  std::mutex writeMu_;  // guards secret_ once the sanity check's tasks run
  std::optional<vaultapp::KvSecret> secret_;
  Client* client_;
  std::string mount_;
  std::string realm_;
  std::string secretPath_;
  std::optional<std::vector<std::string>> roles_;
  std::optional<std::string> tenantGroup_;
  std::optional<std::string> tenant_;
  bool populated_ = false;
  bool noWrite_ = false;
  std::optional<CertRequest> wouldIssue_;
  CertNative certNative_;
  // The service-pillar reads of this lookup: a role's levels and a shared role's are often the
  // same paths, read once.
  mutable platform::OnceMap<Result<vaultapp::KvSecret>> serviceReads_;
};

}  // namespace varnhold::vault
