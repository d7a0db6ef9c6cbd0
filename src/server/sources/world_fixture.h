// Test world of the assembled source: a fake NetBox, Vault and licence service, seeded with
// one device (web01.prod, new to Vault), one virtual machine (db01.dev, kept in Vault), a Vault
// minion NetBox does not know (app02.prod), tenant, service and role pillars, and licences;
// and the [sources.*] configuration that reaches them. Shared by the source's tests and the
// end-to-end tests (only *_test.cc files include it). The fake Vault enforces the Vault policy
// the package ships, so every request the server makes must be one that policy allows.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "codec/value.h"
#include "fakes/http_fake.h"

namespace varnhold::server::sources::testing {

inline constexpr std::string_view kDevice = "web01.prod.example.org";
inline constexpr std::string_view kVM = "db01.dev.example.org";
inline constexpr std::string_view kVaultOnly = "app02.prod.example.org";
inline constexpr std::string_view kUnknown = "ghost.prod.example.org";

// Secrets the tests plant; none may appear in a log or an error text.
inline constexpr std::string_view kNetboxToken = "nbtok-5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b";
inline constexpr std::string_view kLicenceToken = "lictok-0f1e2d3c4b5a69788796a5b4c3d2e1f0";
inline constexpr std::string_view kRoleID = "3c1d9e2a-7b4f-4e61-8a2d-5f0b9c8e7d61";
inline constexpr std::string_view kSecretID = "b7a6c5d4-e3f2-4a1b-9c8d-7e6f5a4b3c2d";
inline constexpr std::string_view kProductKey = "PKEY-WEB-7Q2M-X9K4";
inline constexpr std::string_view kDbRootPassword = "seeded-db-root-pw";

// The Vault policy the package installs for the server's AppRole, and the key/value mounts it
// names (the fake Vault answers any other mount as Vault does: no such route).
inline const std::string kShippedPolicy =
    std::string(VH_SOURCE_DIR) + "/packaging/vault-policy.hcl";
inline constexpr char kKvMounts[] = "salt,shared_services";

inline constexpr char kNetboxWorld[] = R"({
  "devices": [{"id": 7, "name": "web01.prod.example.org",
    "primary_ip4": {"id": 33, "family": 4, "address": "192.0.2.10/24"},
    "tenant": {"id": 1, "name": "acme", "url": "{base}/tenancy/tenants/1/"},
    "custom_fields": {"salt_roles": ["web.frontend"], "salt_master": "salt01.example.org"}}],
  "vms": [{"id": 8, "name": "db01.dev.example.org",
    "primary_ip4": {"id": 41, "family": {"value": 4, "label": "IPv4"}, "address": "10.9.0.5/24"},
    "custom_fields": {"salt_roles": ["db"]}}],
  "interfaces": [{"id": 21, "name": "eth0", "device": {"id": 7}}],
  "vm_interfaces": [{"id": 51, "name": "ens3", "virtual_machine": {"id": 8}}],
  "ip_addresses": [
    {"id": 33, "address": "192.0.2.10/24", "family": {"value": 4, "label": "IPv4"},
     "assigned_object_type": "dcim.interface", "assigned_object_id": 21},
    {"id": 41, "address": "10.9.0.5/24", "family": {"value": 4, "label": "IPv4"},
     "assigned_object_type": "virtualization.vminterface", "assigned_object_id": 51}],
  "prefixes": [
    {"id": 3, "prefix": "192.0.2.0/24", "site": {"id": 1, "url": "{base}/dcim/sites/1/"},
     "custom_fields": {"gennat": false}},
    {"id": 4, "prefix": "10.9.0.0/24", "site": {"id": 1, "url": "{base}/dcim/sites/1/"},
     "custom_fields": {}}],
  "sites": [{"id": 1, "name": "dc1", "custom_fields": {"dns_servers": "192.0.2.53"}}],
  "tenants": [{"id": 1, "name": "acme", "url": "{base}/tenancy/tenants/1/",
               "group": {"id": 11, "name": "eu", "url": "{base}/tenancy/tenant-groups/11/"}}],
  "tenant_groups": [{"id": 11, "name": "eu", "url": "{base}/tenancy/tenant-groups/11/"}]
})";

// The value at a dotted path of a record ("netbox.net_ifaces.0.name"); null when there is none.
inline codec::Value At(const codec::Value& root, std::string_view path) {
  const codec::Value* v = &root;
  while (!path.empty() && v != nullptr) {
    const auto dot = path.find('.');
    const std::string key(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (v->is_array()) {
      const auto& arr = v->as_array();
      const std::size_t i = std::stoul(key);
      v = i < arr.size() ? &arr[i] : nullptr;
    } else if (v->is_object()) {
      v = v->Find(key);
    } else {
      v = nullptr;
    }
  }
  return v != nullptr ? *v : codec::Value();
}

// The [sources.netbox] and [sources.vault] tables that reach the given fakes, with the seeded
// credentials.
inline std::string SourcesToml(const fakes::HttpFake& netbox, const fakes::HttpFake& vault) {
  return fmt::format(R"(
[sources.netbox]
BaseURL = "{}/api"
Token = "{}"

[sources.vault]
BaseURL = "{}"
MountPoint = "salt"
DomainSuffix = "example.org"
FallbackRealm = "default"

[sources.vault.AppRole]
RoleID = "{}"
SecretID = "{}"

[sources.vault.RoleSecrets]
db_password = "web:l20,L24"
)",
                     netbox.base_url(), kNetboxToken, vault.base_url(), kRoleID, kSecretID);
}

// Empties the fake Vault (stores, settings, faults, request log; PKI mounts stay) and admits the
// seeded AppRole credentials again.
inline void ResetVault(fakes::HttpFake& vault) {
  vault.Control("POST", "/_fake/vault/clear");
  vault.Reset();
  vault.Control("POST", "/_fake/vault/approle",
                fmt::format(R"({{"role_id": "{}", "secret_id": "{}"}})", kRoleID, kSecretID));
}

class World {
 public:
  // `policy`: the Vault policy file that binds the server's token; `kv_mounts`: the key/value
  // mounts Vault has.
  explicit World(const std::string& policy = kShippedPolicy,
                 const std::string& kv_mounts = kKvMounts)
      : vault("fake_vault.py", {"--policy", policy, "--kv-mounts", kv_mounts}) {
    Seed();
  }

  // Back to the seeded state: stores, settings, faults and request logs.
  void Seed() {
    ResetVault(vault);
    vault.Control("POST", "/_fake/vault/pki", R"({"mount": "pki_prod", "roles": ["server"]})");
    vault.Control("POST", "/_fake/vault/pki", R"({"mount": "pki_dev", "roles": ["server"]})");
    vault.Control("POST", "/_fake/vault/seed",
                  fmt::format(R"({{"mount": "salt", "secrets": {{
        "minion/prod/{}": {{"created_by_Varnhold": "2024-01-31 13:45:00 +0000 UTC"}},
        "minion/dev/{}": {{"created_by_Varnhold": "2024-01-31 13:45:00 +0000 UTC",
                           "root_password": "{}"}},
        "services/web": {{"listen": 443}},
        "services/db": {{"port": 5432}},
        "common/tenant_groups/eu/ntp": {{"server": "ntp.eu.example.org"}},
        "common/tenants/eu/acme/contact": {{"mail": "ops@acme.example"}}}}}})",
                              kVaultOnly, kVM, kDbRootPassword));
    netbox.Reset();
    auto nb = codec::ParseJson(kNetboxWorld);
    nb->as_object().Set("token", std::string(kNetboxToken));
    netbox.Control("POST", "/_fake/seed", codec::ToJson(*nb, false));
    licences.Reset();
    licences.Control("POST", "/_fake/seed",
                     fmt::format(R"({{"token": "{}", "rows": [
        {{"id": 5, "name": "Windows Server", "license_name": "{}", "seats": 2,
          "product_key": "{}"}}]}})",
                                 kLicenceToken, kDevice, kProductKey));
  }

  // The [sources.*] tables; `licences_url` empty: the fake's, "-": no licence table.
  // `licence_settings` are more lines of the licence table. The request time-outs are the
  // clients' defaults: the fake Vault makes keys and certificates with the openssl tool, which on
  // a loaded machine under a sanitizer can take several seconds.
  std::string Toml(std::string licences_url = "", std::string_view licence_settings = "") const {
    std::string text = SourcesToml(netbox, vault);
    if (licences_url == "-") return text;
    if (licences_url.empty()) licences_url = licences.base_url();
    return text + fmt::format("\n[sources.licenses]\nBaseURL = \"{}\"\nToken = \"{}\"\n{}\n",
                              licences_url, kLicenceToken, licence_settings);
  }

  // The data of a stored key/value secret; null when there is none.
  codec::Value Stored(std::string_view mount, std::string_view path) const {
    // Only "no such secret" reads as null: a failing fake must not pass for an empty store.
    const std::optional<std::string> text =
        vault.ControlIfFound("GET", fmt::format("/_fake/vault/kv/{}/{}", mount, path));
    if (!text) return codec::Value();
    auto v = codec::ParseJson(*text);
    if (!v) throw std::runtime_error("the fake's record of a secret is not JSON: " + *text);
    return *v->Find("versions")->as_array().back().Find("data");
  }

  // The requests that changed something in Vault (other than logging in and out).
  std::vector<std::string> VaultWrites() const {
    std::vector<std::string> out;
    auto stats = codec::ParseJson(vault.Stats());
    for (const auto& r : stats->Find("requests")->as_array()) {
      const std::string& method = r.Find("method")->as_string();
      const std::string& path = r.Find("path")->as_string();
      if (method == "GET" || method == "LIST" || path.find("/auth/") != std::string::npos) {
        continue;
      }
      out.push_back(method + " " + path);
    }
    return out;
  }

  // Texts that must never appear in a log or an error text.
  static std::vector<std::string> Secrets() {
    return {std::string(kNetboxToken), std::string(kLicenceToken), std::string(kRoleID),
            std::string(kSecretID),    std::string(kProductKey),   std::string(kDbRootPassword)};
  }

  fakes::HttpFake vault;
  fakes::HttpFake netbox{"fake_netbox.py"};
  fakes::HttpFake licences{"fake_licenses.py"};
};

// The ways a service fails that the source's tests and the end-to-end tests break a seeded World
// with, alike: each is met by the next lookup that needs the service.
struct ServiceBreaker {
  const char* name;
  void (*apply)(World&);
  const char* error;  // part of the error text of a lookup that meets it
  bool roster_fails;  // roster entries need NetBox and Vault, not the licences
};
inline const std::vector<ServiceBreaker> kServiceBreakers = {
    {"NetBox down", [](World& w) { w.netbox.Config(R"({"fail_status": 503, "fail_count": -1})"); },
     "injected failure 503", true},
    {"Vault sealed",
     [](World& w) { w.vault.Control("POST", "/_fake/vault/settings", R"({"sealed": true})"); },
     "Vault is sealed", true},
    {"licence token refused",
     [](World& w) { w.licences.Control("POST", "/_fake/seed", R"({"token": "another-token"})"); },
     "401 Unauthorized", false},
};

// A suite of tests on one World, started once for the suite (its fakes are processes); each
// test seeds it afresh in its own SetUp. The world is made at the first test that needs it, not
// in SetUpTestSuite: GoogleTest reports the tests of a suite whose set-up failed (a fake that did
// not start) as skipped, which ctest counts as passed; here that test fails with the cause.
class WorldTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  static World& world() {
    if (world_ == nullptr) world_ = new World();
    return *world_;
  }

 private:
  static inline World* world_ = nullptr;
};

}  // namespace varnhold::server::sources::testing
