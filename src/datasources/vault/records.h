// The Vault part of a minion record (`Minion` of this package) with its Salt key pair and its
// certificate, as encoded in JSON, YAML and XML.
//
// Absent values are std::optional (written as null); the pillar maps are optional so that a
// missing map (null) stays distinct from an empty one ({}); the certificate's lists are
// optional for the same reason ("issuer_certs": null with no issuers). Secrets (passwords,
// private keys, the PKCS#12 bundle and its password) are tagged secret so that debug dumps mask
// them; so are the pillar maps, which hold the data of Vault secrets.
//
// The operations that fill these records (secrets, pillars, keys, certificates) and their
// locks and hidden state come with the Vault source client.
//
// Thread-safety: plain value types; concurrent reads are safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/hooks.h"
#include "codec/record.h"
#include "codec/value.h"
#include "datasources/keys.h"
#include "platform/error.h"

namespace varnhold::vault {

// A private key as a PEM "RSA PRIVATE KEY" block, without surrounding white space.
struct SaltPrivateKey {
  std::string Text;
  friend bool operator==(const SaltPrivateKey&, const SaltPrivateKey&) = default;
};

// JSON: one string. Reading trims surrounding white space; any other kind is an error; null
// changes nothing.
void EncodeJson(const SaltPrivateKey& v, codec::JsonWriter& w);
Status DecodeJson(SaltPrivateKey& v, codec::Value& in);
// YAML and XML: plain text.
std::string MarshalText(const SaltPrivateKey& v);
Status UnmarshalText(SaltPrivateKey& v, std::string_view text);

struct SaltKeypair {
  std::optional<SaltPrivateKey> Private;
  std::optional<std::string> Public;  // PEM "PUBLIC KEY" block
  friend bool operator==(const SaltKeypair&, const SaltKeypair&) = default;
};

struct Cert {
  bool HasClient = false;
  bool HasServer = false;
  std::optional<std::string> Key;
  std::optional<std::string> Key8;
  std::optional<std::string> PubKey;
  std::optional<std::string> PubKey8;
  std::optional<std::string> Serial;
  std::optional<std::string> Cert;
  std::optional<std::vector<std::string>> Issuers;  // nearest first
  std::optional<std::string> Root;
  std::optional<std::vector<std::string>> LocalChain;  // Cert, then Issuers
  std::optional<std::vector<std::string>> TrustChain;  // Issuers, then Root
  std::optional<std::vector<std::string>> FullChain;   // Cert, then TrustChain
  std::optional<std::string> PFX;                      // PKCS#12, standard Base64
  std::optional<std::string> PfxPassword;
  friend bool operator==(const vault::Cert&, const vault::Cert&) = default;
};

// Map from role to that role's values.
using RoleMap = std::map<std::string, codec::AnyMap>;

struct Minion {
  std::string ID;
  std::optional<std::string> RootPassword;
  std::optional<std::string> MonPassword;
  std::optional<std::string> MonRealmPassword;
  std::optional<std::string> MonRealm;
  std::optional<SaltKeypair> SaltKeys;
  std::optional<vault::Cert> Cert;
  codec::AnyMap TenantGroupValues;
  codec::AnyMap TenantValues;
  std::optional<RoleMap> ClusterValues;
  std::optional<RoleMap> RoleValues;
  std::optional<RoleMap> MergedValues;
  codec::AnyMap OtherValues;
  // role -> shared role -> values
  std::optional<std::map<std::string, std::optional<RoleMap>>> SharedValues;
  friend bool operator==(const Minion&, const Minion&) = default;
};

}  // namespace varnhold::vault

namespace varnhold::codec {

template <>
struct Record<vault::SaltKeypair> {
  static constexpr std::string_view kTypeName = "vault.SaltKeypair";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    return std::tuple{
        F(&vault::SaltKeypair::Private, "Private",
          K("private", "Private Key", "private") | kSecret),
        F(&vault::SaltKeypair::Public, "Public", K("public", "Public Key", "public")),
    };
  }();
};

template <>
struct Record<vault::Cert> {
  static constexpr std::string_view kTypeName = "vault.Cert";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    using C = vault::Cert;
    return std::tuple{
        F(&C::HasClient, "HasClient", A("has_client", "Has Client Capabilities?", "hasClient")),
        F(&C::HasServer, "HasServer", A("has_server", "Has Server Capabilities?", "hasServer")),
        F(&C::Key, "Key", K("key", "Private Key", "key") | kOmitXml | kSecret),
        F(&C::Key8, "Key8", K("key8", "Private Key (PKCS#8)", "keyPkcs8") | kOmitXml | kSecret),
        F(&C::PubKey, "PubKey", K("pubkey", "Public Key", "pubKey") | kOmitXml),
        F(&C::PubKey8, "PubKey8", K("pubkey8", "Public Key (PKCS#8)", "pubKeyPkcs8") | kOmitXml),
        F(&C::Serial, "Serial", A("serial", "Serial", "serial") | kOmitXml),
        F(&C::Cert, "Cert", K("cert", "Certificate", "cert") | kOmitXml),
        F(&C::Issuers, "Issuers",
          K("issuer_certs", "Issuer/Signer/CA Certificates", "issuerCerts>issuer") | kOmitXml),
        F(&C::Root, "Root", K("root_cert", "Root Trust Certificate", "rootCert") | kOmitXml),
        F(&C::LocalChain, "LocalChain",
          K("localchain_certs", "Local Chain of Trust", "localChainCerts>cert") | kOmitXml),
        F(&C::TrustChain, "TrustChain",
          K("chained_certs", "Chain of Trust Certificates", "chainedCerts>cert") | kOmitXml),
        F(&C::FullChain, "FullChain",
          K("fullchain_certs", "Full Certificate Chain", "fullchainCerts>cert") | kOmitXml),
        F(&C::PFX, "PFX", K("pfx_bundle", "PFX Bundle", "pfxBundle") | kOmitXml | kSecret),
        F(&C::PfxPassword, "PfxPassword",
          A("pfx_passwd", "PFX Password", "pfxPassword") | kOmitXml | kSecret),
    };
  }();
};

template <>
struct Record<vault::Minion> {
  static constexpr std::string_view kTypeName = "vault.Minion";
  static constexpr std::string_view kXmlName = "Minion";
  static constexpr auto kFields = [] {
    using namespace datasources::keys;
    using M = vault::Minion;
    return std::tuple{
        F(&M::ID, "ID", K("mid", "Minion ID", "mid")),
        F(&M::RootPassword, "RootPassword",
          K("root_password", "Root/Administrator Password", "rootPassword") | kSecret),
        F(&M::MonPassword, "MonPassword",
          K("mon_password", "Monitoring Password", "monPassword") | kSecret),
        F(&M::MonRealmPassword, "MonRealmPassword",
          K("mon_realm_password", "Realm-Wide Monitoring Password", "monRealmPassword") | kSecret),
        F(&M::MonRealm, "MonRealm", K("mon_realm", "Monitoring Realm", "monRealm")),
        F(&M::SaltKeys, "SaltKeys", K("minion_key", "Salt Minion Keys", "saltMinionKey")),
        F(&M::Cert, "Cert", K("cert", "X.509 Certificate", "cert")),
        F(&M::TenantGroupValues, "TenantGroupValues",
          K("tenant_grp_pillars", "Tenant Group Pillars", "tenantGroupPillars") | kSecret),
        F(&M::TenantValues, "TenantValues",
          K("tenant_pillars", "Tenant Pillars", "tenantPillars") | kSecret),
        F(&M::ClusterValues, "ClusterValues",
          K("cluster_pillars", "Cluster/Service Pillars", "clusterPillars") | kSecret),
        F(&M::RoleValues, "RoleValues", K("role_pillars", "Role Pillars", "rolePillars") | kSecret),
        F(&M::MergedValues, "MergedValues",
          K("merged_pillars", "Merged Cluster/Role Pillars", "mergedPillars") | kSecret),
        F(&M::OtherValues, "OtherValues",
          K("other_values", "Other Values", "otherValues") | kSecret),
        F(&M::SharedValues, "SharedValues",
          K("shared_pillars", "Shared Pillars", "sharedPillars") | kSecret),
    };
  }();
};

}  // namespace varnhold::codec
