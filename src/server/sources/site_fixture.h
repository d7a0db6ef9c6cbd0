// Test world of a site at scale, for counting what lookups and roster searches cost each service:
// kSiteMinions devices in the realm "prod", each stored in Vault with everything a lookup needs
// (so that lookups only read), each with 2 interfaces of 2 addresses in 4 prefixes of one site;
// 3 tenants in 2 tenant groups under one parent group; the roles "web" and "base" with their
// service pillars, a tenant override, tenant and tenant-group pillars, a role secret and a
// shared secret; one licence per minion. The fake Vault enforces the Vault policy the package
// ships. Only *_test.cc files include it.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "codec/value.h"
#include "fakes/http_fake.h"
#include "server/sources/world_fixture.h"

namespace varnhold::server::sources::testing {

inline constexpr int kSiteMinions = 60;

// A minion record as JSON, without its PKCS#12 bundle (encrypted afresh, with a new salt, by
// every assembly): what two assemblies of one minion must agree on.
inline codec::Value WithoutPfx(const std::string& json) {
  auto v = codec::ParseJson(json);
  if (!v || !v->is_object()) return codec::Value();
  codec::Value* vault = v->as_object().Find("vault");
  codec::Value* cert = vault && vault->is_object() ? vault->as_object().Find("cert") : nullptr;
  if (cert && cert->is_object()) cert->as_object().Erase("pfx_bundle");
  return std::move(*v);
}

inline std::string SiteMinion(int i) { return fmt::format("web{:02d}.prod.example.org", i); }
inline std::string SiteRootPassword(int i) { return fmt::format("site-root-pw-{:02d}", i); }

class Site {
 public:
  explicit Site(const std::string& policy = kShippedPolicy)
      : vault("fake_vault.py", {"--policy", policy, "--kv-mounts", kKvMounts}) {
    // One certificate, and its key as the Salt key too, serve every minion: making 60 keys takes
    // seconds. The fake keeps its PKI mounts and their certificates when its stores are cleared.
    vault.Control("POST", "/_fake/vault/pki", R"({"mount": "pki_prod", "roles": ["server"]})");
    auto cert = codec::ParseJson(
        vault.Control("POST", "/_fake/vault/pki_cert",
                      R"({"mount": "pki_prod", "subject": "/CN=web00.prod.example.org/OU=prod"})"));
    serial_ = cert->Find("serial_number")->as_string();
    cert_key_ = cert->Find("private_key")->as_string();
    Seed();
  }

  // Back to the seeded state: stores, settings, faults and request logs.
  void Seed() {
    ResetVault(vault);

    codec::Object salt, shared;
    for (int i = 0; i < kSiteMinions; ++i) {
      codec::Object secret;
      secret.Set("created_by_Varnhold", "2024-01-31 13:45:00 +0000 UTC");
      secret.Set("root_password", SiteRootPassword(i));
      secret.Set("minion_key", cert_key_);
      secret.Set("x509_serial", serial_);
      secret.Set("x509_key", cert_key_);
      secret.Set("db_password", fmt::format("site-db-pw-{:02d}", i));
      salt.Set("minion/prod/" + SiteMinion(i), std::move(secret));
      codec::Object mon;
      mon.Set("nsca_ng_psk", fmt::format("site-mon-pw-{:02d}", i));
      shared.Set("monitoring/prod/" + SiteMinion(i), std::move(mon));
    }
    auto pillars = codec::ParseJson(R"({
      "services/web": {"listen": 443, "motd": "welcome"},
      "services/base": {"ntp": "pool.example.org", "motd": "base"},
      "common/tenant_services/eu/acme/web": {"listen": 8443},
      "common/tenant_groups/eu/ntp": {"server": "ntp.eu.example.org"},
      "common/tenant_groups/us/ntp": {"server": "ntp.us.example.org"},
      "common/tenants/eu/acme/contact": {"mail": "ops@acme.example"},
      "common/tenants/eu/globex/contact": {"mail": "ops@globex.example"},
      "common/tenants/us/initech/contact": {"mail": "ops@initech.example"}})");
    for (const auto& [path, data] : pillars->as_object()) salt.Set(path, data);
    codec::Object realm_mon;
    realm_mon.Set("nsca_ng_psk", "site-realm-mon-pw");
    shared.Set("monitoring/prod", std::move(realm_mon));
    SeedVault("salt", std::move(salt));
    SeedVault("shared_services", std::move(shared));

    netbox.Reset();
    netbox_ = NetboxWorld();
    PostNetbox();
    licences.Reset();
    codec::Array rows;
    for (int i = 0; i < kSiteMinions; ++i) {
      codec::Object row;
      row.Set("id", codec::Value::Int(100 + i));
      row.Set("name", "Windows Server");
      row.Set("license_name", SiteMinion(i));
      row.Set("seats", codec::Value::Int(1));
      rows.push_back(std::move(row));
    }
    codec::Object lic;
    lic.Set("token", std::string(kLicenceToken));
    lic.Set("rows", std::move(rows));
    licences.Control("POST", "/_fake/seed", codec::ToJson(lic, false));
  }

  // A device `id` in NetBox only: its first lookup creates it in Vault.
  void AddNewDevice(const std::string& id) {
    const int n = static_cast<int>(netbox_.Find("devices")->as_array().size());
    AddDevice(netbox_, n, id);
    PostNetbox();
  }

  // A device `id` in a realm without PKI mount ("lab"), stored in Vault with its root password.
  void AddLabMinion(const std::string& id, const std::string& root_password) {
    AddNewDevice(id);
    codec::Object secret;
    secret.Set("root_password", root_password);
    secret.Set("minion_key", cert_key_);
    codec::Object salt;
    salt.Set("minion/lab/" + id, std::move(secret));
    SeedVault("salt", std::move(salt));
  }

  // Gives the site other resolvers (its custom field "dns_servers").
  void SetSiteResolver(const std::string& address) {
    codec::Value& site = netbox_.Find("sites")->as_array().front();
    site.as_object().Find("custom_fields")->as_object().Set("dns_servers", address);
    PostNetbox();
  }

  // The [sources.*] tables that reach the fakes.
  std::string Toml() const {
    return SourcesToml(netbox, vault) + fmt::format(R"(
[sources.vault.SharedSecrets.web]
base = ["motd"]

[sources.licenses]
BaseURL = "{}"
Token = "{}"
)",
                                                    licences.base_url(), kLicenceToken);
  }

  // The requests each service received since its last reset (control routes left out).
  struct Counts {
    int netbox = 0, vault = 0, licences = 0;
    int peak_netbox = 0, peak_vault = 0, peak_licences = 0;
    int total() const { return netbox + vault + licences; }
  };
  Counts Count() const {
    Counts c;
    Tally(netbox, c.netbox, c.peak_netbox, false);
    Tally(vault, c.vault, c.peak_vault, true);
    Tally(licences, c.licences, c.peak_licences, false);
    return c;
  }
  void ResetCounts() const {
    netbox.Reset();
    vault.Reset();
    licences.Reset();
  }

  fakes::HttpFake vault;
  fakes::HttpFake netbox{"fake_netbox.py"};
  fakes::HttpFake licences{"fake_licenses.py"};

 private:
  static void AddDevice(codec::Object& world, int i, const std::string& name) {
    auto add = [&](std::string_view list, codec::Value v) {
      world.Find(list)->as_array().push_back(std::move(v));
    };
    const auto ip = [&](int nic, int n) {
      return fmt::format("10.{}.{}.{}/16", 2 * nic + n + 1, i / 200, 10 + i % 200);
    };
    const int device_id = 1000 + i;
    const int primary_id = 100000 + i * 10;
    add("devices", *codec::ParseJson(fmt::format(
                       R"({{"id": {}, "name": "{}",
        "primary_ip4": {{"id": {}, "family": {{"value": 4, "label": "IPv4"}}, "address": "{}"}},
        "site": {{"id": 1, "url": "{{base}}/dcim/sites/1/"}},
        "tenant": {{"id": {}, "url": "{{base}}/tenancy/tenants/{}/"}},
        "custom_fields": {{"salt_roles": ["web", "base"], "salt_master": "salt01.example.org"}}}})",
                       device_id, name, primary_id, ip(0, 0), 1 + i % 3, 1 + i % 3)));
    for (int nic = 0; nic < 2; ++nic) {
      const int nic_id = 10000 + i * 2 + nic;
      add("interfaces",
          *codec::ParseJson(fmt::format(R"({{"id": {}, "name": "eth{}", "device": {{"id": {}}}}})",
                                        nic_id, nic, device_id)));
      for (int n = 0; n < 2; ++n) {
        add("ip_addresses",
            *codec::ParseJson(fmt::format(
                R"({{"id": {}, "address": "{}", "family": {{"value": 4, "label": "IPv4"}},
                  "assigned_object_type": "dcim.interface", "assigned_object_id": {}}})",
                primary_id + nic * 2 + n, ip(nic, n), nic_id)));
      }
    }
  }

  static codec::Object NetboxWorld() {
    auto world = codec::ParseJson(R"({
      "devices": [], "interfaces": [], "ip_addresses": [],
      "prefixes": [
        {"id": 1, "prefix": "10.1.0.0/16", "site": {"id": 1, "url": "{base}/dcim/sites/1/"},
         "custom_fields": {"gw": "10.1.0.1"}},
        {"id": 2, "prefix": "10.2.0.0/16", "site": {"id": 1, "url": "{base}/dcim/sites/1/"},
         "custom_fields": {}},
        {"id": 3, "prefix": "10.3.0.0/16", "site": {"id": 1, "url": "{base}/dcim/sites/1/"},
         "custom_fields": {}},
        {"id": 4, "prefix": "10.4.0.0/16", "site": {"id": 1, "url": "{base}/dcim/sites/1/"},
         "custom_fields": {}}],
      "sites": [{"id": 1, "name": "dc1", "url": "{base}/dcim/sites/1/",
                 "custom_fields": {"dns_servers": "10.1.0.53"}}],
      "tenants": [
        {"id": 1, "name": "acme", "url": "{base}/tenancy/tenants/1/",
         "group": {"id": 11, "name": "eu", "url": "{base}/tenancy/tenant-groups/11/"}},
        {"id": 2, "name": "globex", "url": "{base}/tenancy/tenants/2/",
         "group": {"id": 11, "name": "eu", "url": "{base}/tenancy/tenant-groups/11/"}},
        {"id": 3, "name": "initech", "url": "{base}/tenancy/tenants/3/",
         "group": {"id": 12, "name": "us", "url": "{base}/tenancy/tenant-groups/12/"}}],
      "tenant_groups": [
        {"id": 10, "name": "global", "url": "{base}/tenancy/tenant-groups/10/", "parent": null},
        {"id": 11, "name": "eu", "url": "{base}/tenancy/tenant-groups/11/",
         "parent": {"id": 10, "name": "global", "url": "{base}/tenancy/tenant-groups/10/"}},
        {"id": 12, "name": "us", "url": "{base}/tenancy/tenant-groups/12/",
         "parent": {"id": 10, "name": "global", "url": "{base}/tenancy/tenant-groups/10/"}}]})");
    codec::Object out = std::move(world->as_object());
    for (int i = 0; i < kSiteMinions; ++i) AddDevice(out, i, SiteMinion(i));
    return out;
  }

  void PostNetbox() const {
    codec::Object seed = netbox_;
    seed.Set("token", std::string(kNetboxToken));
    netbox.Control("POST", "/_fake/seed", codec::ToJson(seed, false));
  }

  void SeedVault(std::string_view mount, codec::Object secrets) const {
    codec::Object body;
    body.Set("mount", std::string(mount));
    body.Set("secrets", std::move(secrets));
    vault.Control("POST", "/_fake/vault/seed", codec::ToJson(body, false));
  }

  // Requests logged by `fake` (logging in to Vault and the token's own routes left out).
  static void Tally(const fakes::HttpFake& fake, int& requests, int& peak, bool vault) {
    auto stats = codec::ParseJson(fake.Stats());
    for (const auto& r : stats->Find("requests")->as_array()) {
      if (vault && r.Find("path")->as_string().find("/auth/") != std::string::npos) continue;
      ++requests;
    }
    peak = std::stoi(stats->Find("peak_in_flight")->as_number().text);
  }

  std::string serial_, cert_key_;
  codec::Object netbox_;
};

}  // namespace varnhold::server::sources::testing
