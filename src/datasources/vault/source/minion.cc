// The Vault minion's hidden state: guarded maps, loading, tenant and role steps, merging and
// write-back.
#include "datasources/vault/source/minion.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "datasources/vault/source/client.h"
#include "datasources/vault/source/path_names.h"
#include "errs/errs.h"
#include "platform/strings.h"
#include "platform/tasks.h"
#include "vaultapp/errors.h"

namespace varnhold::vault {
namespace {

// The secret's path below `root`: the root and then one "/" removed from the front.
std::string BelowRoot(const std::string& path, const std::string& root) {
  // Strips `root` only when the path starts with it, then one leading slash. For example,
  // "common/tenants/eu/acme/db" below "common/tenants/eu/acme" gives "db", and the root itself
  // gives "".
  std::string_view rest = path;
  if (rest.substr(0, root.size()) == root) rest.remove_prefix(root.size());
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

}  // namespace

Error NotText(std::string_view key) {
  return Error::New(fmt::format("the stored value of \"{}\" is not text", key));
}

// An absent value is not an error: it yields an empty optional, so callers can tell "nothing
// stored" from "stored but not text".
Result<std::optional<std::string>> StoredText(const codec::Value* value, std::string_view key) {
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return Fail(NotText(key));
  return std::optional<std::string>(value->as_string());
}

// Looks the key up in `data` and applies the pointer overload, so a missing key gives none rather
// than NotText.
Result<std::optional<std::string>> StoredText(const codec::Object& data, std::string_view key) {
  return StoredText(data.Find(key), key);
}

// Only a pointer to `client` is kept, so the client must outlive the minion. The mount point is
// copied at construction.
LiveMinion::LiveMinion(std::string id, Client& client, std::string realm,
                       std::optional<vaultapp::KvV2> engine,
                       std::optional<vaultapp::KvSecret> secret)
    : engine_(std::move(engine)),
      secret_(std::move(secret)),
      client_(&client),
      mount_(client.MountPoint),
      realm_(std::move(realm)) {
  // `id` is moved into the record here, so the path below must be built from `rec_.ID` and not
  // from `id`.
  rec_.ID = std::move(id);
  secretPath_ = MinionPath(realm_, rec_.ID);
}

platform::Logger& LiveMinion::log() const { return client_->log(); }

// ---- guarded maps ---------------------------------------------------------------------------

void LiveMinion::lockSetOther(codec::Object values) {
  // Replaces the whole map under the exclusive lock; nothing of the earlier contents is kept.
  std::unique_lock lock(otherValLock);
  lockedOtherValues = std::move(values);
}

codec::Object LiveMinion::lockGetOther() const {
  std::shared_lock lock(otherValLock);
  // Returns a copy taken under the shared lock, so the caller can iterate it without holding any
  // lock.
  return lockedOtherValues;
}

// Copies the single value out under the shared lock; an absent key gives nullopt.
std::optional<codec::Value> LiveMinion::lockGetOtherVal(std::string_view key) const {
  std::shared_lock lock(otherValLock);
  const codec::Value* v = lockedOtherValues.Find(key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

void LiveMinion::lockDelOther(std::string_view key) {
  std::unique_lock lock(otherValLock);
  lockedOtherValues.Erase(key);
}

bool LiveMinion::lockMoveOtherValToRole(std::string_view key, std::string_view role,
                                        std::optional<std::string_view> roleKey) {
  codec::Value value;
  {
    std::unique_lock lock(otherValLock);
    codec::Value* found = lockedOtherValues.Find(key);
    if (found == nullptr) return false;
    value = std::move(*found);
    lockedOtherValues.Erase(key);
  }
  // Without `roleKey` the value keeps its own key in the role; with it, the value is renamed.
  lockAddRoleVal(role, roleKey.value_or(key), std::move(value));
  return true;
}

void LiveMinion::lockReplaceRoleVal(std::string_view key, const codec::Value& value) {
  std::unique_lock lock(roleValLock);
  // Only roles that already hold `key` are touched, and roles whose value map is absent are
  // skipped. No role gains the key.
  for (auto& [role, values] : lockedRoleValues) {
    if (values && values->Find(key) != nullptr) values->Set(std::string(key), value);
  }
}

void LiveMinion::lockAddRoleVal(std::string_view role, std::string_view key, codec::Value value) {
  std::unique_lock lock(roleValLock);
  // The role entry and its object are made on first use, so adding to an unknown role creates it.
  auto& values = lockedRoleValues[std::string(role)];
  if (!values) values.emplace();
  values->Set(std::string(key), std::move(value));
}

RoleMap LiveMinion::lockGetRoles() const {
  std::shared_lock lock(roleValLock);
  return lockedRoleValues;
}

void LiveMinion::lockAddCluster(std::string_view role, codec::Object values) {
  std::unique_lock lock(clusterValLock);
  // Replaces the role's whole cluster object: the last task to add for a role wins.
  lockedClusterValues[std::string(role)] = std::move(values);
}

RoleMap LiveMinion::lockGetClusters() const {
  std::shared_lock lock(clusterValLock);
  return lockedClusterValues;
}

void LiveMinion::lockAddShared(std::string_view role, RoleMap values) {
  std::unique_lock lock(sharedValLock);
  // The first add for a minion role stores `values` as given; only later adds for the same role
  // are merged below.
  auto [it, inserted] = lockedSharedValues.try_emplace(std::string(role), values);
  if (inserted) return;
  auto& existing = it->second;
  if (!existing) existing.emplace();
  for (auto& [sharedRole, keys] : values) {
    // A shared role not yet held is taken whole. A shared role whose incoming keys are absent
    // leaves the existing one alone.
    auto [sit, added] = existing->try_emplace(sharedRole, keys);
    if (added || !keys) continue;
    auto& have = sit->second;
    if (!have) have.emplace();
    for (const auto& [key, value] : *keys) {
      // The first value stored for a key wins. For example, holding {db: {user: a}} and adding
      // {db: {user: b, pass: c}} keeps user a, logs the duplicate, and adds pass c.
      if (have->Find(key) == nullptr) {
        have->Set(key, value);
        continue;
      }
      log().Warning(
          "datasources.vault.Minion.lockAddShared: WARNING: Encountered duplicate key! MID '{}', "
          "role '{}', shared role '{}', key '{}'; skipping.",
          rec_.ID, role, sharedRole, key);
      log().Debug(
          "datasources.vault.Minion.lockAddShared: Duplicate shared key kept its first value: "
          "MID '{}', role '{}', shared role '{}', key '{}'.",
          rec_.ID, role, sharedRole, key);
    }
  }
}

std::map<std::string, std::optional<RoleMap>> LiveMinion::lockGetShared() const {
  std::shared_lock lock(sharedValLock);
  return lockedSharedValues;
}

void LiveMinion::lockAddChange(std::string_view key, codec::Value value) {
  std::unique_lock lock(changeLock);
  // The change map is made on the first change; a later change of the same key overwrites the
  // earlier value.
  if (!changed) changed.emplace();
  changed->Set(std::string(key), std::move(value));
}

void LiveMinion::lockAddChanges(codec::Object values) {
  std::unique_lock lock(changeLock);
  // With no pending changes, `values` becomes the change map as is; otherwise its keys overwrite
  // the pending ones.
  if (!changed) {
    changed = std::move(values);
    return;
  }
  for (auto& [key, value] : values) changed->Set(key, std::move(value));
}

std::optional<codec::Object> LiveMinion::lockGetChanges() const {
  std::shared_lock lock(changeLock);
  return changed;
}

void LiveMinion::lockClearChanges(const codec::Object& written) {
  std::unique_lock lock(changeLock);
  // An entry is dropped only while it still equals what was written. For example, writing pw "a"
  // while another task changed pw to "b" keeps "b" pending.
  if (!changed) return;
  for (const auto& [key, value] : written) {
    const codec::Value* now = changed->Find(key);
    if (now != nullptr && *now == value) changed->Erase(key);
  }
  // The map is reset once empty, so IsChanged and lockGetChanges then report no changes.
  if (changed->empty()) changed.reset();
}

bool LiveMinion::IsChanged() const { return lockGetChanges().has_value(); }

// ---- loading --------------------------------------------------------------------------------

Status LiveMinion::get() {
  // Once loaded, `get` reads nothing again; `populated_` is set only after success, so a failed
  // load is tried again on the next call.
  if (populated_) return {};
  if (!engine_) {
    // Without a key/value handle, the realm must be one the client lists; otherwise the lookup
    // fails with ErrInvalidRealm before any mount is opened.
    auto realms = client_->GetRealms();
    if (!realms) return Fail(realms.error());
    if (std::find(realms->begin(), realms->end(), realm_) == realms->end()) {
      return Fail(errs::ErrInvalidRealm);
    }
    engine_ = client_->App.GetMountKvV2(mount_);
  }
  if (!secret_) {
    // Vault's not-found is reported as ErrMissingMinion; any other read error is passed on
    // unchanged.
    auto secret = engine_->Get(secretPath_);
    if (!secret) {
      return Fail(vaultapp::isNotFoundErr(secret.error()) ? errs::ErrMissingMinion
                                                          : secret.error());
    }
    secret_ = std::move(*secret);
  }
  // The other values start as a copy of the secret's data. Role steps later move keys out of this
  // copy, not out of `secret_`.
  lockSetOther(secret_->Data);
  populated_ = true;
  return {};
}

// ---- tenant ---------------------------------------------------------------------------------

void LiveMinion::ApplyTenant(std::string_view tenantGroup, std::string_view tenant) {
  // An empty name keeps the earlier one, so a later call with only a tenant does not clear the
  // tenant group.
  if (!tenantGroup.empty()) tenantGroup_ = std::string(tenantGroup);
  if (!tenant.empty()) tenant_ = std::string(tenant);
}

namespace {

// Reads every secret below `root` into `out`, keyed by the path below the root.
Status ReadPillars(vaultapp::Client& app, const std::string& mount, const std::string& root,
                   codec::AnyMap& out) {
  // One recursive read of the tree; any failure fails the whole read, and only after the loop
  // would `out` be complete.
  auto secrets = app.ReadRecursive(mount, root, http::Sharing::kSharedOrAbsent);
  if (!secrets) return Fail(secrets.error());
  for (auto& [path, secret] : *secrets) {
    // `out` is made present only when at least one secret was found, so an empty tree leaves it as
    // it was.
    if (!out) out.emplace();
    out->Set(BelowRoot(path, root), std::move(secret.Data));
  }
  return {};
}

}  // namespace

Status ReadTenantGroupPillars(Client& client, std::string_view tenantGroup, codec::AnyMap& out) {
  // No tenant group means no tenant pillars: never a read of the whole tree above it.
  if (platform::IsBlank(tenantGroup)) return {};
  // The name is checked before it is put into a path. For example, "eu" reads
  // common/tenant_groups/eu.
  if (auto st = CheckPathName("tenant group", tenantGroup); !st) return st;
  return ReadPillars(client.App, client.MountPoint,
                     fmt::format("common/tenant_groups/{}", tenantGroup), out);
}

Status ReadTenantPillars(Client& client, std::string_view tenantGroup, std::string_view tenant,
                         codec::AnyMap& out) {
  // Both names are needed, since the path holds both: "eu" and "acme" read common/tenants/eu/acme.
  if (platform::IsBlank(tenantGroup) || platform::IsBlank(tenant)) return {};
  if (auto st = CheckPathName("tenant group", tenantGroup); !st) return st;
  if (auto st = CheckPathName("tenant", tenant); !st) return st;
  return ReadPillars(client.App, client.MountPoint,
                     fmt::format("common/tenants/{}/{}", tenantGroup, tenant), out);
}

Status LiveMinion::GetTenantGroupSecrets(std::string_view tenantGroup) {
  // Writes straight into the record field without a map lock; this relies on one caller at a time.
  return ReadTenantGroupPillars(*client_, tenantGroup, rec_.TenantGroupValues);
}

Status LiveMinion::GetTenantSecrets(std::string_view tenantGroup, std::string_view tenant) {
  return ReadTenantPillars(*client_, tenantGroup, tenant, rec_.TenantValues);
}

void LiveMinion::SetTenantPillars(codec::AnyMap tenantGroupValues, codec::AnyMap tenantValues) {
  rec_.TenantGroupValues = std::move(tenantGroupValues);
  rec_.TenantValues = std::move(tenantValues);
}

// ---- roles ----------------------------------------------------------------------------------

Status LiveMinion::ApplyRoles(const std::optional<std::vector<std::string>>& roles) {
  // An absent list leaves `roles_` and every map untouched and writes nothing.
  if (!roles) return {};
  // Every name that will reach a path is checked before anything is generated or read.
  for (const auto& role : *roles) {
    if (auto st = CheckPathName("role", role); !st) return st;
  }
  if (tenantGroup_ && !platform::IsBlank(*tenantGroup_)) {
    if (auto st = CheckPathName("tenant group", *tenantGroup_); !st) return st;
  }
  if (tenant_ && !platform::IsBlank(*tenant_)) {
    if (auto st = CheckPathName("tenant", *tenant_); !st) return st;
  }
  // `roles_` is set only after every name has passed, so a rejected name leaves the earlier list
  // in place.
  roles_ = *roles;

  std::vector<platform::Task> tasks;
  // One task per role and password key the client's spec names; roles without a spec get none. The
  // tasks hold references into `roles_` and the spec, which stay put until RunTasks returns.
  for (const auto& role : *roles_) {
    auto spec = client_->pwspec().find(role);
    if (spec == client_->pwspec().end()) continue;
    for (const auto& [secretKey, opts] : spec->second) {
      tasks.push_back([this, &role, &secretKey = secretKey, &opts = opts]() -> Error {
        // A value the minion's secret already holds is moved into the role and nothing is
        // generated. Only a newly generated password is recorded as a change, to be written by
        // `update`.
        if (lockMoveOtherValToRole(secretKey, role)) return {};
        auto password = GeneratePassword(opts);
        if (!password) return password.error();
        lockAddRoleVal(role, secretKey, *password);
        lockAddChange(secretKey, std::move(*password));
        return {};
      });
    }
  }
  // A failing password task stops ApplyRoles before any service or shared pillar is read.
  if (Error err = platform::RunTasks(std::move(tasks)); err) return Fail(err);
  // The service and shared pillars are read side by side; the first failure in this order wins.
  Status cluster, shared;
  std::vector<platform::Task> reads;
  // The tasks report through `cluster` and `shared` and always return no error, so RunTasks' own
  // result carries nothing and is not checked.
  reads.emplace_back([&] {
    cluster = getCluster();
    return Error();
  });
  reads.emplace_back([&] {
    shared = getShared();
    return Error();
  });
  platform::RunTasks(std::move(reads), 2);
  if (!cluster) return cluster;
  if (!shared) return shared;
  // Runs after both reads so that `compose` sees the cluster and shared maps; it also writes the
  // generated passwords.
  return update();
}

Status LiveMinion::getCluster() {
  // With no roles applied there is nothing to read.
  if (!roles_) return {};
  std::vector<platform::Task> tasks;
  for (const auto& role : *roles_) {
    tasks.push_back([this, &role]() -> Error {
      // All three override levels are wanted for the minion's own roles; a role with nothing
      // stored at any level adds nothing.
      auto values = getClusterSecret(role, true, true, true);
      if (!values) return values.error();
      if (*values) lockAddCluster(role, std::move(**values));
      return {};
    });
  }
  if (Error err = platform::RunTasks(std::move(tasks)); err) return Fail(err);
  return {};
}

Result<std::optional<codec::Object>> LiveMinion::getClusterSecret(std::string_view role,
                                                                  bool tenantGroup, bool tenant,
                                                                  bool minion) const {
  // The names are checked again here, because getSharedFromSpec calls this with shared-role names
  // that ApplyRoles never checked.
  if (auto st = CheckPathName("role", role); !st) return Fail(st.error());
  const bool hasGroup = tenantGroup_ && !platform::IsBlank(*tenantGroup_);
  const bool hasTenant = tenant_ && !platform::IsBlank(*tenant_);
  if (hasGroup) {
    if (auto st = CheckPathName("tenant group", *tenantGroup_); !st) return Fail(st.error());
  }
  if (hasTenant) {
    if (auto st = CheckPathName("tenant", *tenant_); !st) return Fail(st.error());
  }

  // The enum order is the precedence: the loop after the reads returns the first level that found
  // data, in this order.
  enum Level { kMinion, kGroup, kTenant, kDefault, kLevels };  // order of precedence
  struct Read {
    std::string path;
    bool wanted = false;
    std::optional<codec::Object> data;
  };
  Read reads[kLevels];
  // For example, role "web", group "eu", tenant "acme", realm "r1" and minion "m1" give
  // services/web, common/tenant_group_services/eu/web, common/tenant_services/eu/acme/web and
  // minion_services/r1/m1/web.
  reads[kDefault] = {fmt::format("services/{}", role), true, {}};
  // Without a group the path has an empty segment, but `wanted` is then false, so it is never
  // read.
  reads[kGroup] = {
      fmt::format("common/tenant_group_services/{}/{}", hasGroup ? *tenantGroup_ : "", role),
      tenantGroup && hasGroup,
      {}};
  // The tenant level needs the group as well as the tenant, since its path holds both.
  reads[kTenant] = {fmt::format("common/tenant_services/{}/{}/{}", hasGroup ? *tenantGroup_ : "",
                                hasTenant ? *tenant_ : "", role),
                    tenant && hasGroup && hasTenant,
                    {}};
  // The minion level depends only on the `minion` flag, because realm and ID are always set.
  reads[kMinion] = {fmt::format("minion_services/{}/{}/{}", realm_, rec_.ID, role), minion, {}};

  auto logChecking = [this](int level, const std::string& path) {
    switch (level) {
      case kDefault:
        log().Debug("datasources.Minion.getClusterSecret: Checking default cluster secret '{}'.",
                    path);
        break;
      case kGroup:
        log().Debug(
            "datasources.Minion.getClusterSecret: Checking cluster tenant group override '{}'.",
            path);
        break;
      case kTenant:
        log().Debug("datasources.Minion.getClusterSecret: Checking cluster tenant override '{}'.",
                    path);
        break;
      // The default branch covers kMinion.
      default:
        log().Debug("datasources.Minion.getClusterSecret: Checking cluster minion override '{}'.",
                    path);
    }
  };
  auto logFound = [this](int level, const std::string& path) {
    switch (level) {
      case kDefault:
        log().Debug("datasources.Minion.getClusterSecret: Found default cluster secret '{}'.",
                    path);
        break;
      case kGroup:
        log().Debug(
            "datasources.Minion.getClusterSecret: Found cluster tenant group override '{}'.", path);
        break;
      case kTenant:
        log().Debug("datasources.Minion.getClusterSecret: Found cluster tenant override '{}'.",
                    path);
        break;
      default:
        log().Debug("datasources.Minion.getClusterSecret: Found cluster minion override '{}'.",
                    path);
    }
  };

  std::vector<platform::Task> tasks;
  for (int level = 0; level < kLevels; ++level) {
    if (!reads[level].wanted) continue;
    // Each task writes only its own slot of `reads`, so the reads need no lock. The tasks capture
    // `reads` by reference, so RunTasks must finish before this function returns.
    tasks.push_back([&, level]() -> Error {
      Read& r = reads[level];
      logChecking(level, r.path);
      // Only the minion's own override is its own; the other levels are shared by many.
      auto secret = serviceReads_.Get(
          r.path, [&] { return (level == kMinion ? *engine_ : engine_->Shared()).Get(r.path); });
      // Not found at a level is no error: that slot simply stays empty and a lower level may
      // serve.
      if (!secret) return vaultapp::isNotFoundErr(secret.error()) ? Error() : secret.error();
      logFound(level, r.path);
      r.data = std::move(secret->Data);
      return {};
    });
  }
  if (Error err = platform::RunTasks(std::move(tasks)); err) return Fail(err);
  // The first level that found data is returned whole; lower levels are not merged into it.
  for (auto& r : reads) {
    if (r.data) return std::move(r.data);
  }
  return std::optional<codec::Object>();
}

Status LiveMinion::getShared() {
  // Nothing to do without roles or without a shared-secret configuration with entries.
  if (!roles_ || !client_->SharedSecrets || client_->SharedSecrets->empty()) return {};
  const auto& settings = client_->SharedSecrets->Roles;
  std::vector<platform::Task> tasks;
  for (const auto& role : *roles_) {
    tasks.push_back([this, &role, &settings]() -> Error {
      auto entry = settings.find(role);
      // A minion role that the shared settings do not name contributes nothing.
      if (entry == settings.end()) return {};
      auto values = getSharedFromSpec(&entry->second);
      if (!values) return values.error();
      if (*values) lockAddShared(role, std::move(**values));
      return {};
    });
  }
  if (Error err = platform::RunTasks(std::move(tasks)); err) return Fail(err);
  return {};
}

Result<std::optional<RoleMap>> LiveMinion::getSharedFromSpec(
    const std::map<std::string, std::vector<std::string>>* spec) const {
  // A null spec gives none, the same as a spec that found no key.
  if (spec == nullptr) return std::optional<RoleMap>();
  // Guards `collected`, which all the spec's tasks fill at once.
  std::mutex mu;
  std::optional<RoleMap> collected;
  std::vector<platform::Task> tasks;
  for (const auto& [sharedRole, keys] : *spec) {
    tasks.push_back([&, &sharedRole = sharedRole, &keys = keys]() -> Error {
      // The minion override is excluded, so shared values come only from the tenant-group, tenant
      // and default levels of the shared role.
      auto values = getClusterSecret(sharedRole, true, true, false);
      if (!values) return values.error();
      if (!*values || (*values)->empty()) return {};
      // Only the listed keys are copied, and absent keys are skipped. For example, {db: [user,
      // pass]} against services/db {user, host} yields {db: {user}}.
      for (const auto& key : keys) {
        const codec::Value* v = (*values)->Find(key);
        if (v == nullptr) continue;
        std::lock_guard lock(mu);
        if (!collected) collected.emplace();
        auto& slot = (*collected)[sharedRole];
        if (!slot) slot.emplace();
        slot->Set(key, *v);
      }
      return {};
    });
  }
  if (Error err = platform::RunTasks(std::move(tasks)); err) return Fail(err);
  // Stays none when no listed key was found in any shared role.
  return collected;
}

// ---- merging and write-back -------------------------------------------------------------------

void LiveMinion::mergePillars() {
  RoleMap merged;
  // Copies role by role and key by key. A role whose values are absent still gets an empty object
  // in the merged map.
  auto copyIn = [&merged](const std::optional<RoleMap>& from) {
    if (!from) return;
    for (const auto& [role, values] : *from) {
      auto& dst = merged[role];
      if (!dst) dst.emplace();
      if (!values) continue;
      for (const auto& [key, value] : *values) dst->Set(key, value);
    }
  };
  // Cluster values go in first, so a role secret with the same key overwrites the service value.
  copyIn(rec_.ClusterValues);
  copyIn(rec_.RoleValues);
  // The minion's own values only replace keys a role already has; they never add keys.
  for (const auto& [key, value] : lockGetOther()) {
    for (auto& [role, values] : merged) {
      if (values && values->Find(key) != nullptr) values->Set(key, value);
    }
  }
  rec_.MergedValues = std::move(merged);
}

void LiveMinion::compose() {
  // An empty map becomes an absent field, so an empty pillar group is left out of the record.
  auto asField = [](auto map) -> std::optional<decltype(map)> {
    if (map.empty()) return std::nullopt;
    return map;
  };
  rec_.ClusterValues = asField(lockGetClusters());
  rec_.RoleValues = asField(lockGetRoles());
  // The other values are always set, even when empty.
  rec_.OtherValues = lockGetOther();
  rec_.SharedValues = asField(lockGetShared());
  // Runs last because mergePillars reads the cluster and role fields just set in the record.
  mergePillars();
}

Status LiveMinion::update() {
  // The write runs first so that values adopted from Vault are in the role map before `compose`
  // copies it. The record is composed even when the write failed.
  Status written = writeChanges();
  compose();
  return written;
}

Status LiveMinion::adoptStored(std::string_view key, const codec::Value& stored) {
  // A stored value that is not text fails, leaving this change and any not yet handled pending.
  if (!stored.is_string()) return Fail(NotText(key));
  const std::string& text = stored.as_string();
  if (key == "root_password") {
    rec_.RootPassword = text;
  } else if (key == "minion_key") {
    // The stored key is trimmed before the public key is derived from it; a key that yields no
    // public key fails the write.
    SaltPrivateKey priv{std::string(platform::TrimSpace(text))};
    auto pub = GetPemPublic(priv);
    if (!pub) return Fail(pub.error());
    rec_.SaltKeys = SaltKeypair{std::move(priv), std::move(*pub)};
  } else {
    // Any other key replaces the generated value in every role holding that key.
    lockReplaceRoleVal(key, stored);
  }
  return {};
}

Status LiveMinion::writeChanges() {
  // With no-write set, nothing is written and the changes stay pending.
  if (noWrite_) return {};
  // Held across every read and patch below, so two writes of this minion's secret never
  // interleave.
  std::lock_guard write(writeMu_);
  for (int attempt = 0;; ++attempt) {
    // The changes are fetched again each round, because a re-read may now hold some of them.
    std::optional<codec::Object> changes = lockGetChanges();
    if (!changes) return {};
    if (!engine_ || !secret_) return Fail(errs::ErrMissingMinion);
    // A value Vault holds already (another server stored it since this minion was read) is
    // kept; only what is still missing is written.
    codec::Object missing;
    for (const auto& [key, value] : *changes) {
      const codec::Value* stored = secret_->Data.Find(key);
      if (stored == nullptr) {
        missing.Set(key, value);
        continue;
      }
      if (auto st = adoptStored(key, *stored); !st) return st;
      // Only this key is cleared, and only while it still holds the value generated.
      codec::Object dropped;
      dropped.Set(key, value);
      lockClearChanges(dropped);
    }
    if (missing.empty()) return {};
    // Patches are tried at rounds 0 to kCasAttempts − 1. For example, with 3 attempts, round 3
    // fails after three conflicts.
    if (attempt == vaultapp::kCasAttempts) {
      return Fail(Error::New(fmt::format(
          "storing the generated values of minion '{}' in Vault: the secret '{}' changed "
          "under each of {} check-and-set writes",
          rec_.ID, secretPath_, vaultapp::kCasAttempts)));
    }
    // Only the missing keys are patched, naming the version last read or written, so a concurrent
    // change makes Vault refuse the patch.
    auto patched = engine_->Patch(secretPath_, missing, secret_->VersionMetadata.Version);
    if (patched) {
      // `secret_` mirrors the write and takes the new version, so the next write is based on it.
      for (const auto& [key, value] : missing) secret_->Data.Set(key, value);
      secret_->VersionMetadata = std::move(*patched);
      lockClearChanges(missing);
      return {};
    }
    // Any error other than a check-and-set conflict fails at once, with the changes left pending.
    if (!vaultapp::IsCasConflict(patched.error())) return Fail(patched.error());
    log().Info(
        "datasources.vault.Minion.update: The secret of minion '{}' changed since it was read; "
        "reading it again.",
        rec_.ID);
    // After re-reading, the loop treats keys now held by Vault as stored and adopts them.
    if (auto st = reread(); !st) return st;
  }
}

Status LiveMinion::reread() {
  // Replaces only `secret_`; the other-values map keeps what was loaded. On failure, `secret_`
  // stays as it was.
  auto fresh = engine_->Get(secretPath_);
  if (!fresh) return Fail(fresh.error());
  secret_ = std::move(*fresh);
  return {};
}

}  // namespace varnhold::vault
