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
// Precedence of the service pillars of a role: minion override, then tenant-group override,
// then tenant override, then the default; the first found replaces the others whole. Merged
// pillars: the minion's own secret beats a role secret, which beats a service value.
//
// Thread-safety: tasks of one operation fill one minion at once. The five maps are reached only
// through the lock* operations, each of which holds one map's lock for the duration of a map
// access: never two locks at once, never a lock across a Vault call. The getters return copies
// taken under the read lock. Each task of the sanity check writes only its own record fields.
// The public operations themselves (SanityCheck, ApplyTenant, ApplyRoles, the tenant reads,
// update) are called by one caller at a time.
#pragma once

#include <atomic>
#include <map>
#include <memory>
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
#include "vaultapp/api.h"

namespace varnhold::vault {

class Client;

// A certificate with its chain as fetched from a PKI mount. `missing` is true when the mount
// does not know the serial (so a new certificate may be issued); any other failure is `err`.
struct FetchedCert {
  std::string cert;
  std::string rootCert;
  std::vector<std::string> issuerCerts;
  bool missing = false;
  Error err;
};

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
  Status monPassword(std::string_view path, std::optional<std::string>& field);
  platform::Logger& log() const;

  Minion rec_;

  mutable std::shared_mutex clusterValLock, roleValLock, otherValLock, sharedValLock, changeLock;
  RoleMap lockedClusterValues;
  RoleMap lockedRoleValues;
  codec::Object lockedOtherValues;
  std::map<std::string, std::optional<RoleMap>> lockedSharedValues;
  std::optional<codec::Object> changed;

  std::optional<vaultapp::KvV2> engine_;
  std::optional<vaultapp::KvSecret> secret_;
  Client* client_;
  std::string mount_;
  std::string realm_;
  std::string secretPath_;
  std::optional<std::vector<std::string>> roles_;
  std::optional<std::string> tenantGroup_;
  std::optional<std::string> tenant_;
  bool populated_ = false;
  CertNative certNative_;
};

}  // namespace varnhold::vault
