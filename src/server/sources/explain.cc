/*
 * Works out, leaf by leaf, where each value of an assembled minion record came from.
 * ExplainAssembly turns the record into a value tree and hands each leaf path to an Origins
 * object. Origins dispatches on the path's first key to NetBox, Vault, licence or server rules,
 * and fills a LeafOrigin with a source, a location and, for pillars, the precedence levels it
 * looked at. To do so it walks the same value tree the leaves come from and reads Vault secrets
 * again through the clients, caching each read and each precedence list for the life of the
 * explanation. AssembledSource::Explain assembles with create set to false, then explains the
 * result.
 */
#include "server/sources/explain.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "datasources/vault/source/client.h"
#include "datasources/vault/source/minion.h"
#include "datasources/vault/source/path_names.h"
#include "errs/errs.h"
#include "platform/strings.h"
#include "server/explain_record.h"
#include "server/log_text.h"
#include "server/sources/source.h"
#include "vaultapp/errors.h"

namespace varnhold::server::sources {
namespace {

using datasources::ExplainLevel;
namespace src = datasources;

// The field whose presence in a monitoring secret means the password is already stored; without
// it, the origin reported is what the first lookup would generate.
constexpr std::string_view kMonitoringKey = "nsca_ng_psk";

// Index steps yield null, so callers treat an array position as no key at all.
const std::string* KeyOf(const PathStep& step) { return std::get_if<std::string>(&step); }
bool KeyIs(const PathStep& step, std::string_view key) {
  const std::string* s = KeyOf(step);
  return s != nullptr && *s == key;
}
// An index past the end or an index step both give an empty string, so any comparison of it with a
// key simply fails.
std::string KeyAt(LeafPath path, std::size_t i) {
  if (i >= path.size()) return {};
  const std::string* s = KeyOf(path[i]);
  return s ? *s : std::string();
}

// The API path of a NetBox URL ("https://nb/api/dcim/devices/7/" -> "/api/dcim/devices/7/").
std::string ApiPath(std::string_view url) {
  // Without "/api/" in it, the whole URL is kept.
  const auto at = url.find("/api/");
  return std::string(at == std::string_view::npos ? url : url.substr(at));
}

// Null in gives null out, and a key on a non-object or an index past the end also gives null, so
// lookups can be chained over a partial tree without checks between them.
const codec::Value* Step(const codec::Value* v, const PathStep& step) {
  if (v == nullptr) return nullptr;
  if (const std::string* key = KeyOf(step)) return v->is_object() ? v->Find(*key) : nullptr;
  const std::size_t i = std::get<std::size_t>(step);
  return v->is_array() && i < v->as_array().size() ? &v->as_array()[i] : nullptr;
}

// Numbers come back as their stored text, so an id reads "7"; booleans, null, objects and arrays
// all give an empty string.
std::string TextOf(const codec::Value* v) {
  if (v == nullptr) return {};
  if (v->is_string()) return v->as_string();
  if (v->is_number()) return v->as_number().text;
  return {};
}

// The API path of a nested NetBox object: its "url", else its kind's list and its "id".
std::string ObjectPath(const codec::Value& obj, std::string_view list) {
  // With no string "url", the path is rebuilt: list "dcim/devices" and id 7 give
  // "/api/dcim/devices/7/". A missing id leaves an empty segment.
  if (const codec::Value* url = obj.Find("url"); url && url->is_string()) {
    return ApiPath(url->as_string());
  }
  return fmt::format("/api/{}/{}/", list, TextOf(obj.Find("id")));
}

// A held version 3 reads "v3"; anything not found gives kHeldAbsent, whatever the version.
std::string Held(bool found, std::int64_t version) {
  return found ? fmt::format("v{}", version) : std::string(src::kHeldAbsent);
}

// One Vault secret as this explanation read it.
struct Secret {
  // found is false both before a read and after a not-found answer; version and data only mean
  // something when it is true.
  bool found = false;
  std::int64_t version = 0;
  codec::Object data;
};

// A level of the service-pillar precedence.
struct Level {
  std::string name;
  std::string at;  // "<mount>/data/<path>"
  Secret secret;
};

// The levels read for one role, with winner pointing at the first level that was found, or null
// when none held the secret. The pointer refers into levels, so the vector must not change once
// winner is set.
struct Precedence {
  std::vector<Level> levels;  // in precedence order
  const Level* winner = nullptr;

  // Reports every level in precedence order, found or not, each with its held version.
  std::vector<ExplainLevel> Considered() const {
    std::vector<ExplainLevel> out;
    for (const Level& l : levels)
      out.push_back({l.name, l.at, Held(l.secret.found, l.secret.version)});
    return out;
  }
};

// Holds references to the record, its value tree, the trace and the clients, so all of them must
// outlive it. It keeps caches of Vault reads and precedence lists for as long as it lives.
class Origins {
 public:
  Origins(const src::Minion& rec, const codec::Value& value, const AssemblyTrace& trace, Clients& c)
      : rec_(rec), value_(value), trace_(trace), c_(c), vm_(*trace.vault) {
    // A minion with no secret read gets version 0, which NewInVault takes to mean the first lookup
    // would create it.
    const auto& secret = vm_.secret();
    minionVersion_ = secret ? secret->VersionMetadata.Version : 0;
    minionAt_ = KvAt(c_.vault.MountPoint, vm_.secretPath());
    // The values the assembly would have written (it ran without writes) are kept, so
    // FromMinionSecret can tell values still to be generated from stored ones.
    if (auto changes = vm_.lockGetChanges()) pending_ = std::move(*changes);
  }

  bool NewInVault() const { return minionVersion_ == 0; }
  const std::string& MinionAt() const { return minionAt_; }

  // The secret flag comes from the path alone. Only the Vault branch can fail, because only it
  // reads from Vault; its error is returned instead of an origin.
  Result<LeafOrigin> Of(LeafPath path, const codec::Value& v) {
    LeafOrigin o;
    o.secret = IsSecretLeaf(path);
    const std::string top = KeyAt(path, 0);
    Status st;
    if (top == "netbox") {
      NetBox(path, o);
    } else if (top == "vault") {
      st = Vault(path, v, o);
    } else if (top == "licensing") {
      Licence(path, o);
    } else if (top == "is_virtual") {
      // Whether the item is virtual follows from the NetBox list that holds it, not from a field,
      // so the item itself is named.
      o.source = src::kSourceNetBox;
      o.at = ItemPath() + " (the kind of object NetBox holds under the name)";
    } else {
      // Any other top key, such as the ID, is taken from what the caller asked with.
      o.source = src::kSourceServer;
      o.at = "the minion ID asked";
    }
    if (!st) return Fail(st.error());
    return o;
  }

 private:
  // Mount "salt" and path "minion/prod/x" give "salt/data/minion/prod/x".
  static std::string KvAt(std::string_view mount, std::string_view path) {
    return fmt::format("{}/data/{}", mount, path);
  }
  std::string MinionAtVersion() const { return fmt::format("{} v{}", minionAt_, minionVersion_); }

  // ---- NetBox ----

  std::string ItemPath() const {
    // The item's own URL if it has one; otherwise the device or virtual-machine list, picked by
    // the record's IsVirtual flag, with the item's id.
    const codec::Value* item = value_.Find("netbox");
    if (item == nullptr) return {};
    return ObjectPath(*item, rec_.IsVirtual ? "virtualization/virtual-machines" : "dcim/devices");
  }

  void NetBox(LeafPath path, LeafOrigin& o) const {
    o.source = src::kSourceNetBox;
    // A primary address's settings are those of the interface address it names.
    if (path.size() > 3 && KeyIs(path[2], "net_conf")) {
      if (const codec::Value* addr = InterfaceAddress(KeyAt(path, 1))) {
        DefaultNetConf(path.subspan(3), *addr, o);
        return;
      }
    }
    // The innermost object on the way that NetBox serves at a URL of its own.
    std::string object = ItemPath();
    // fieldFrom marks the first path step after the chosen object, so the field is written
    // relative to that object.
    std::size_t fieldFrom = 1;
    const codec::Value* node = value_.Find("netbox");
    const codec::Value* address = nullptr;
    // The walk stops once a step leaves the tree. For netbox.tenant.name, step 1 reaches the
    // tenant object, whose url makes it the object with fieldFrom 2. Step 2 reaches a string, so
    // the answer is "/api/tenancy/tenants/1/ name".
    for (std::size_t i = 1; i < path.size() && node != nullptr; ++i) {
      // These checks come before stepping, so they see the address reached by the previous step,
      // which is the object that holds dflt_net_conf or net_conf.
      if (KeyIs(path[i], "dflt_net_conf") && address != nullptr) {
        DefaultNetConf(path.subspan(i + 1), *address, o);
        return;
      }
      if (KeyIs(path[i], "net_conf") && address != nullptr) {
        // The prefix's network custom fields, under their own names.
        const codec::Value* prefix = address->Find("address_prefix_config");
        if (prefix != nullptr && prefix->is_object()) {
          o.at = fmt::format("{} custom_fields.{}", ObjectPath(*prefix, "ipam/prefixes"),
                             PathText(path.subspan(i + 1)));
          return;
        }
      }
      node = Step(node, path[i]);
      if (node == nullptr || !node->is_object()) continue;
      // An object carrying address_prefix_config is an interface address; the latest one met is
      // remembered for the two checks above.
      if (node->Find("address_prefix_config") != nullptr) address = node;
      if (const codec::Value* url = node->Find("url"); url && url->is_string()) {
        object = ApiPath(url->as_string());
        fieldFrom = i + 1;
      }
    }
    std::string field = PathText(path.subspan(std::min(fieldFrom, path.size())));
    // Roles taken straight from the item are credited to the custom field salt_roles, which
    // replaces the path.
    if (fieldFrom == 1 && KeyIs(path[1], "roles")) field = "custom_fields.salt_roles";
    o.at = field.empty() ? object : fmt::format("{} {}", object, field);
  }

  // The interface address that the primary address `field` ("primary_ip4") names.
  const codec::Value* InterfaceAddress(const std::string& field) const {
    // Returns null when the item, the primary field or the interface list is missing or of the
    // wrong kind, or when no interface carries an address with the same text. The first match in
    // interface order wins.
    const codec::Value* item = value_.Find("netbox");
    const codec::Value* primary = item ? item->Find(field) : nullptr;
    const codec::Value* ifaces = item ? item->Find("net_ifaces") : nullptr;
    if (primary == nullptr || !primary->is_object() || ifaces == nullptr || !ifaces->is_array()) {
      return nullptr;
    }
    const std::string address = TextOf(primary->Find("address"));
    for (const codec::Value& nic : ifaces->as_array()) {
      const codec::Value* addrs = nic.Find("addresses");
      if (addrs == nullptr || !addrs->is_array()) continue;
      for (const codec::Value& a : addrs->as_array()) {
        if (TextOf(a.Find("address")) == address) return &a;
      }
    }
    return nullptr;
  }

  // Routes come from the prefix's "gw"/"gw_nat" fields or are computed from the prefix;
  // resolvers from the site's "dns_servers" field or the DefResolvers setting.
  void DefaultNetConf(LeafPath rest, const codec::Value& address, LeafOrigin& o) const {
    // prefixPath is empty when the address names no prefix object, leaving the texts below without
    // a path.
    const codec::Value* prefix = address.Find("address_prefix_config");
    const std::string prefixPath =
        prefix && prefix->is_object() ? ObjectPath(*prefix, "ipam/prefixes") : std::string();
    const codec::Value* conf = address.Find("net_conf");
    // A key set to null counts as unset, so the route falls back to being computed.
    auto confHas = [&](std::string_view key) {
      const codec::Value* v = conf && conf->is_object() ? conf->Find(key) : nullptr;
      return v != nullptr && !v->is_null();
    };
    const std::string what = KeyAt(rest, 0);
    // Resolvers are the server's only when the site has a DefResolvers entry and the list matches
    // it. Otherwise they are credited to the site's dns_servers field, with no path if the prefix
    // names no site object.
    if (what == "dns_resolvers") {
      const codec::Value* site = prefix ? prefix->Find("site") : nullptr;
      const std::string siteID = site ? TextOf(site->Find("id")) : std::string();
      if (FromDefaultResolvers(address, siteID)) {
        o.source = src::kSourceServer;
        o.at = fmt::format("setting DefResolvers (site {})", siteID);
      } else {
        o.at = fmt::format("{} custom_fields.dns_servers",
                           site && site->is_object() ? ObjectPath(*site, "dcim/sites") : "");
      }
      return;
    }
    // gennat counts only when it is a boolean true.
    const bool nat = conf && conf->is_object() && conf->Find("gennat") &&
                     conf->Find("gennat")->is_bool() && conf->Find("gennat")->as_bool();
    // With NAT the route is the NAT gateway and the LAN route the gateway.
    const std::string_view field = (what == "default_route" && nat) ? "gw_nat" : "gw";
    // A default_route with gennat true names custom_fields.gw_nat. If the prefix sets no such
    // field, the route is reported as computed from the prefix path and its "prefix" text.
    if (confHas(field)) {
      o.at = fmt::format("{} custom_fields.{}", prefixPath, field);
    } else {
      o.source = src::kSourceServer;
      o.at = fmt::format("computed from the prefix {} {}", prefixPath,
                         prefix ? TextOf(prefix->Find("prefix")) : "");
    }
  }

  bool FromDefaultResolvers(const codec::Value& address, const std::string& siteID) const {
    // The table is keyed by site ID, then by a further key whose entries are each tried in turn,
    // then by address family.
    const auto& table = c_.netbox.DefResolvers;
    auto site = table.find(siteID);
    if (site == table.end()) return false;
    const codec::Value* family = address.Find("family");
    // family may be plain text or an object with a "value" field; the object form wins.
    std::string fam = TextOf(family);
    if (family && family->is_object()) fam = TextOf(family->Find("value"));
    const codec::Value* resolvers = address.Find("dflt_net_conf");
    resolvers = resolvers ? resolvers->Find("dns_resolvers") : nullptr;
    if (resolvers == nullptr || !resolvers->is_array()) return false;
    std::vector<std::string> got;
    for (const codec::Value& r : resolvers->as_array()) got.push_back(TextOf(&r));
    // A match in any of the site's entries is enough, but the lists must be equal in order and
    // length.
    for (const auto& [isPrivate, families] : site->second) {
      auto list = families.find(fam);
      if (list != families.end() && list->second == got) return true;
    }
    return false;
  }

  // ---- licences ----

  void Licence(LeafPath path, LeafOrigin& o) const {
    o.source = src::kSourceLicences;
    // Only licensing.licenses.<name> leaves name a row; anything shallower, or anywhere else under
    // licensing, is credited to the server.
    const codec::Value* row = value_.Find("licensing");
    if (KeyAt(path, 1) != "licenses" || path.size() < 3) {
      o.source = src::kSourceServer;
      o.at = "the minion ID asked";
      return;
    }
    // Both steps are null-safe, so a missing row still yields a text, with an empty id.
    row = Step(Step(row, path[1]), path[2]);
    const std::string field = PathText(path.subspan(3));
    // Row id 5, name N and field seats give "licence row 5 (N) seats"; with no field, the trailing
    // space is left out.
    o.at = fmt::format("licence row {} ({}){}{}", row ? TextOf(row->Find("id")) : "",
                       KeyAt(path, 2), field.empty() ? "" : " ", field);
  }

  // ---- Vault ----

  Result<Secret> Read(const vaultapp::KvV2& kv, const std::string& path) {
    // Reads are cached by mount and path. A not-found answer is cached with found false, while any
    // other error is returned and not cached.
    const std::string key = kv.mount() + "/" + path;
    if (auto it = reads_.find(key); it != reads_.end()) return it->second;
    Secret out;
    auto got = kv.Get(path);
    if (got) {
      out.found = true;
      out.version = got->VersionMetadata.Version;
      out.data = std::move(got->Data);
    } else if (!vaultapp::isNotFoundErr(got.error())) {
      return Fail(got.error());
    }
    reads_.emplace(key, out);
    return out;
  }

  vaultapp::KvV2 Kv(bool shared) const {
    // Shared levels go through the engine's shared view; the minion's own level goes through the
    // engine itself.
    return shared ? c_.vault.engine()->Shared() : *c_.vault.engine();
  }

  // The service pillars of `role` by precedence, as getClusterSecret reads them.
  Result<const Precedence*> Services(const std::string& role, bool withMinion) {
    // Lists with and without the minion level are cached apart, since their first level differs.
    const std::string key = role + (withMinion ? "+minion" : "");
    if (auto it = services_.find(key); it != services_.end()) return &it->second;
    // The tenant level needs a tenant group too, because its path is built under the group.
    const bool hasGroup = !platform::IsBlank(trace_.tenant_group);
    const bool hasTenant = hasGroup && !platform::IsBlank(trace_.tenant);
    struct Want {
      std::string name, path;
      bool shared;
    };
    std::vector<Want> wants;
    // The order is the precedence order: minion, tenant-group, tenant, service. A level whose
    // group or tenant is blank is left out entirely, not listed as absent.
    if (withMinion) {
      wants.push_back(
          {"minion", fmt::format("minion_services/{}/{}/{}", vm_.realm(), rec_.ID, role), false});
    }
    if (hasGroup) {
      wants.push_back({"tenant-group",
                       fmt::format("common/tenant_group_services/{}/{}", trace_.tenant_group, role),
                       true});
    }
    if (hasTenant) {
      wants.push_back(
          {"tenant",
           fmt::format("common/tenant_services/{}/{}/{}", trace_.tenant_group, trace_.tenant, role),
           true});
    }
    wants.push_back({"service", fmt::format("services/{}", role), true});
    Precedence p;
    for (const Want& w : wants) {
      auto s = Read(Kv(w.shared), w.path);
      // A read error fails the whole list, and nothing is cached for the key.
      if (!s) return Fail(s.error());
      p.levels.push_back({w.name, KvAt(c_.vault.MountPoint, w.path), std::move(*s)});
    }
    // winner is set only after the list has moved into the map, so it points into the cached copy,
    // not into the local p. The map keeps that node in place as later entries are added.
    auto [it, added] = services_.emplace(key, std::move(p));
    for (const Level& l : it->second.levels) {
      // The first level that holds the secret wins even when later levels hold the same key; for
      // example, tenant-group v1 wins over tenant and service.
      if (l.secret.found) {
        it->second.winner = &l;
        break;
      }
    }
    return &it->second;
  }

  void FromMinionSecret(std::string_view key, LeafOrigin& o) const {
    // A key among the pending changes is one the assembly would have generated, so it is reported
    // at the secret's path with no version.
    if (pending_.Find(key) != nullptr) {
      o.source = src::kSourceWouldGenerate;
      o.at = minionAt_;
    } else {
      o.source = src::kSourceVault;
      o.at = MinionAtVersion();
    }
  }

  Status Monitoring(const std::string& path, bool shared, LeafOrigin& o) {
    // Monitoring secrets live in their own mount. shared picks the shared view for the realm
    // password and the own view for the minion's password.
    auto s = Read(c_.vault.App.GetMountKvV2(c_.vault.SharedServicesMount)
                      .Shared(shared ? http::Sharing::kShared : http::Sharing::kOwn),
                  path);
    if (!s) return Fail(s.error());
    const std::string at = KvAt(c_.vault.SharedServicesMount, path);
    // The password only counts as stored when the secret exists and holds the password field; a
    // secret without that field is still one the lookup would fill.
    if (s->found && s->data.Find(kMonitoringKey) != nullptr) {
      o.source = src::kSourceVault;
      o.at = fmt::format("{} v{}", at, s->version);
    } else {
      o.source = src::kSourceWouldGenerate;
      o.at = at;
    }
    return {};
  }

  Status Vault(LeafPath path, const codec::Value& v, LeafOrigin& o) {
    o.source = src::kSourceVault;
    const std::string part = KeyAt(path, 1);
    const std::string realm = vm_.realm();
    // An empty or absent pillar map: no level held anything for it.
    const std::size_t pillarDepth = part == "shared_pillars" ? 5 : 4;
    if ((part == "cluster_pillars" || part == "shared_pillars" || part == "role_pillars" ||
         part == "merged_pillars") &&
        path.size() < pillarDepth) {
      o.source = src::kSourceServer;
      o.at = "no level held a value";
      return {};
    }
    // A path of one step is the vault map itself.
    if (part == "mid" || path.size() < 2) {
      o.source = src::kSourceServer;
      o.at = "the minion ID asked";
    } else if (part == "root_password") {
      FromMinionSecret("root_password", o);
    } else if (part == "mon_password") {
      return Monitoring(fmt::format("monitoring/{}/{}", realm, rec_.ID), false, o);
    } else if (part == "mon_realm_password") {
      return Monitoring(fmt::format("monitoring/{}", realm), true, o);
    } else if (part == "mon_realm") {
      o.source = src::kSourceServer;
      o.at = "the realm of the minion ID (settings DomainSuffix, FallbackRealm)";
    } else if (part == "minion_key") {
      FromMinionSecret("minion_key", o);
      // A stored private key makes the public key derived rather than stored; when the pair would
      // be generated, both stay would-generate.
      if (KeyAt(path, 2) == "public" && o.source == src::kSourceVault) {
        o.source = src::kSourceServer;
        o.at = "derived from the private key at " + MinionAtVersion();
      }
    } else if (part == "cert") {
      Cert(path, v, o);
    } else if (part == "tenant_grp_pillars" || part == "tenant_pillars") {
      return TenantPillar(path, part == "tenant_pillars", o);
    } else if (part == "cluster_pillars") {
      // Cluster pillars keep the minion level. Shared pillars are read without it, and by the
      // shared role at step 3 rather than the minion's role at step 2.
      return ServicePillar(KeyAt(path, 2), true, o);
    } else if (part == "shared_pillars") {
      return ServicePillar(KeyAt(path, 3), false, o);
    } else if (part == "role_pillars") {
      RoleSecret(KeyAt(path, 3), o);
    } else if (part == "merged_pillars") {
      return Merged(KeyAt(path, 2), KeyAt(path, 3), o);
    } else if (part == "other_values") {
      // Other values sit in the minion's own secret.
      o.at = MinionAtVersion();
    }
    // Any other part keeps source vault and an empty location.
    return {};
  }

  void Cert(LeafPath path, const codec::Value& v, LeafOrigin& o) const {
    // A certificate that the assembly would issue makes every cert leaf would-issue at the issue
    // endpoint, such as "pki_prod/issue/server".
    if (const auto& req = vm_.wouldIssue()) {
      o.source = src::kSourceWouldIssue;
      o.at = fmt::format("{}/{}/{}", req->mount, req->op, req->role);
      return;
    }
    const std::string field = KeyAt(path, 2);
    const std::string mount = c_.vault.PkiMount(realm());
    // An absent certificate or serial leaves the serial segment empty.
    const std::string serial =
        rec_.Vault.Cert && rec_.Vault.Cert->Serial ? *rec_.Vault.Cert->Serial : "";
    // The key and serial sit in the minion's own secret, the certificate under its serial in the
    // realm's PKI mount, and the chain at ca_chain. Other fields are computed from the
    // certificate.
    if (field == "key" || field == "serial") {
      o.at = MinionAtVersion();
    } else if (field == "cert") {
      o.at = fmt::format("{}/cert/{}", mount, serial);
    } else if (field == "issuer_certs" || field == "root_cert") {
      o.at = fmt::format("{}/cert/ca_chain", mount);
    } else if (field == "pfx_passwd") {
      o.source = src::kSourceServer;
      o.at = "setting PfxPassword";
    } else {
      (void)v;
      o.source = src::kSourceServer;
      o.at = fmt::format("derived from the certificate {}/cert/{}", mount, serial);
    }
  }

  std::string realm() const { return vm_.realm(); }

  Status TenantPillar(LeafPath path, bool tenant, LeafOrigin& o) {
    // Tenant pillars sit under the group and tenant, tenant-group pillars under the group. Step 2
    // names the secret below that root, so "contact" gives
    // common/tenants/<group>/<tenant>/contact.
    const std::string root =
        tenant ? fmt::format("common/tenants/{}/{}", trace_.tenant_group, trace_.tenant)
               : fmt::format("common/tenant_groups/{}", trace_.tenant_group);
    const std::string below = KeyAt(path, 2);
    const std::string p = below.empty() ? root : root + "/" + below;
    auto s = Read(Kv(true), p);
    if (!s) return Fail(s.error());
    // Without the secret, the location carries no version.
    o.at = s->found ? fmt::format("{} v{}", KvAt(c_.vault.MountPoint, p), s->version)
                    : KvAt(c_.vault.MountPoint, p);
    return {};
  }

  Status ServicePillar(const std::string& role, bool withMinion, LeafOrigin& o) {
    auto p = Services(role, withMinion);
    if (!p) return Fail(p.error());
    o.considered = (*p)->Considered();
    // With no winner the location stays empty, and only the considered list shows that every level
    // was absent.
    if (const Level* w = (*p)->winner) o.at = fmt::format("{} v{}", w->at, w->secret.version);
    return {};
  }

  // A role secret: the minion's own secret holds it, or it would be generated there.
  void RoleSecret(const std::string& key, LeafOrigin& o) const {
    FromMinionSecret(key, o);
    const bool held = o.source == src::kSourceVault;
    // The single level lists the role secret as held only when it is stored, not when it is
    // pending.
    o.considered = {{"role secret", minionAt_, Held(held, minionVersion_)}};
  }

  // A merged pillar: the minion's own value, else its role secret, else the service pillar.
  Status Merged(const std::string& role, const std::string& key, LeafOrigin& o) {
    const auto& own = rec_.Vault.OtherValues;
    const bool ownHas = own && own->Find(key) != nullptr;
    bool roleHas = false;
    if (rec_.Vault.RoleValues) {
      auto it = rec_.Vault.RoleValues->find(role);
      roleHas = it != rec_.Vault.RoleValues->end() && it->second && it->second->Find(key);
    }
    // A role secret that is pending generation is shown as absent in its level, but it still wins
    // below, as would-generate.
    const bool roleWould = roleHas && pending_.Find(key) != nullptr;
    o.considered.push_back({"own value", minionAt_, Held(ownHas, minionVersion_)});
    o.considered.push_back({"role secret", minionAt_, Held(roleHas && !roleWould, minionVersion_)});
    auto p = Services(role, true);
    if (!p) return Fail(p.error());
    for (ExplainLevel& l : (*p)->Considered()) o.considered.push_back(std::move(l));
    // The first source that has the key wins: own value, then role secret, then the service
    // winner. The minion's secret marks the leaf secret, and a service winner clears the flag;
    // with no source at all, both stay as set before.
    if (ownHas) {
      o.at = MinionAtVersion();
      o.secret = true;
    } else if (roleHas) {
      FromMinionSecret(key, o);
      o.secret = true;
    } else if (const Level* w = (*p)->winner) {
      o.at = fmt::format("{} v{}", w->at, w->secret.version);
      o.secret = false;
    }
    return {};
  }

  const src::Minion& rec_;
  const codec::Value& value_;
  const AssemblyTrace& trace_;
  Clients& c_;
  const vault::LiveMinion& vm_;
  std::int64_t minionVersion_ = 0;
  std::string minionAt_;
  codec::Object pending_;
  std::map<std::string, Secret> reads_;
  std::map<std::string, Precedence> services_;
};

}  // namespace

Result<src::Explanation> ExplainAssembly(const src::Minion& record, const AssemblyTrace& trace,
                                         Clients& clients) {
  // Without the Vault minion, no version or pending change could be known, so the explanation
  // fails.
  if (trace.vault == nullptr) return Fail(Error::New("the assembly left no Vault minion"));
  // value must outlive origins, which keeps a reference to it; both live until this function
  // returns.
  const codec::Value value = RecordValue(record);
  Origins origins(record, value, trace, clients);
  auto out = ExplainLeaves(
      value, [&](LeafPath path, const codec::Value& v) { return origins.Of(path, v); });
  if (!out) return out;
  if (origins.NewInVault()) {
    // The minion's secret itself is made with its creation stamp.
    out->erase("vault.other_values");
    out->insert_or_assign("vault.other_values.created_by_Varnhold",
                          src::ExplainLeaf{.value = codec::Value(),
                                           .source = std::string(src::kSourceWouldGenerate),
                                           .at = origins.MinionAt(),
                                           .considered = {}});
  }
  return out;
}

Result<std::optional<src::Explanation>> AssembledSource::Explain(std::string_view id) const {
  log_->Debug("server.sources.AssembledSource.Explain: Explaining '{}'.", ForLog(id));
  AssemblyTrace trace;
  // Assembly is asked not to create anything, and it fills trace for the explanation.
  auto rec = Assemble(id, /*create=*/false, /*realms=*/nullptr, &trace);
  if (!rec) {
    log_->Err("server.sources.AssembledSource.Explain: Assembling '{}' failed: {}", ForLog(id),
              rec.error().Text());
    return Fail(rec.error());
  }
  // An unknown minion gives an empty optional, not an error.
  if (!*rec) return std::nullopt;
  auto explained = ExplainAssembly(**rec, trace, *clients_);
  if (!explained) return Fail(explained.error());
  return std::optional(std::move(*explained));
}

}  // namespace varnhold::server::sources
