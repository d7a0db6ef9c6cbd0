// Keys and certificates of a Vault minion on OpenSSL 3: the Salt RSA key pair, the PEM forms
// of a certificate's keys (PKCS#1, PKCS#8, SEC 1, PKIX), the parsed certificate behind a `Cert`,
// certificate requests for renewals, and the legacy PKCS#12 bundle.
//
// The records (`SaltPrivateKey`, `Cert`) stay plain values; the parsed objects behind a `Cert`
// (its private key, public key and X.509 certificate) live in a `CertNative` kept beside the
// record by the caller and are never encoded.
//
// Errors: the shared values of errs/errs.h come back unchanged (`errs::ErrInvalidKey`,
// `ErrMissingKey`, `ErrMissingCert`, `ErrNoPkiRealm`, `ErrNoPkiRole`); OpenSSL failures come
// back as new errors naming the step and OpenSSL's reason. No text of a key, a password or a
// bundle ever appears in an error. Nothing here logs.
//
// Memory: every OpenSSL object is owned by a std::unique_ptr with its free function; buffers
// that held private-key bytes or passwords are wiped (OPENSSL_cleanse) before release.
//
// Cost: what SetNativeKeys and SetNativeCert derive for a record with a Serial (parsed key and
// certificate, key encodings, the PKCS#12 bundle) is kept per serial (derived_cache.h) and taken
// again while the key, certificate texts and bundle password are the same, so a bundle is packed
// once per certificate; Salt public keys are kept by their private key's text, and the CA chains
// of bundles by their texts.
//
// Thread-safety: free functions, safe on many threads at once; a CertNative is not
// synchronised (one owner, or shared read-only once built). The OpenSSL objects behind a
// CertNative may be shared with others made for the same serial, so they are only read.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/value.h"
#include "datasources/vault/records.h"
#include "platform/error.h"

namespace varnhold::vault {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Key size of a minion's Salt key pair.
inline constexpr int kMinionKeyBits = 4096;

// ---- Salt key pair ----------------------------------------------------------------------------

struct MinionKeypair {
  SaltPrivateKey Private;  // PEM "RSA PRIVATE KEY" (PKCS#1), no headers, trimmed
  std::string Public;      // PEM "PUBLIC KEY" (PKIX), no headers, trimmed
};

// A new RSA key of `key_size` bits from the system's random source, validated.
Result<MinionKeypair> NewMinionKeypair(int key_size);

// The private key of the first PEM block of `key.Text` (for a Cert: of `Key`), parsed as a
// PKCS#1 RSA private key and validated. No text or no PEM block: errs::ErrInvalidKey.
Result<PKey> GetNativePrivate(const SaltPrivateKey& key);
Result<PKey> GetNativePrivate(const Cert& cert);
// The public half of GetNativePrivate's key.
Result<PKey> GetNativePublic(const SaltPrivateKey& key);
Result<PKey> GetNativePublic(const Cert& cert);
// Modulus length rounded up to whole bytes, in bits (a 4095-bit modulus gives 4096).
Result<int> GetPrivateKeySize(const SaltPrivateKey& key);
Result<int> GetPrivateKeySize(const Cert& cert);
// The public key as a PEM "PUBLIC KEY" block (PKIX) without headers, trimmed.
Result<std::string> GetPemPublic(const SaltPrivateKey& key);
Result<std::string> GetPemPublic(const Cert& cert);

// ---- Certificates -----------------------------------------------------------------------------

// The parsed objects behind a Cert (hidden state, never encoded). Filled by SetNativeKeys
// (key, public key) and SetNativeCert (certificate).
struct CertNative {
  PKey nativeKey;     // RSA, EC (ECDSA), X25519 (ECDH) or Ed25519 private key
  PKey nativePubKey;  // its public key
  X509Ptr nativeCert;
};

// Parses `cert->Key` (first PEM block: "EC PRIVATE KEY" as SEC 1, "RSA PRIVATE KEY" as PKCS#1,
// any other type as PKCS#8 holding an RSA, EC, X25519 or Ed25519 key) into `native`, and
// fills Key8 (PEM "PRIVATE KEY"), PubKey8 (PEM "PUBLIC KEY") and, for PKCS#1 RSA only, PubKey
// (PEM "RSA PUBLIC KEY"); the blocks carry the key block's PEM headers and end in a line break.
// Null record or no Key: ErrMissingKey. No PEM block, or a PKCS#8 key of another kind:
// ErrInvalidKey. A parse error comes back as it is. PubKey8 is only changed on success.
Status SetNativeKeys(Cert* cert, CertNative& native);

// Parses the first PEM block of `cert->Cert` into native.nativeCert, builds LocalChain
// (Cert, Issuers), TrustChain (Issuers, Root) and FullChain (Cert, TrustChain), sets
// PfxPassword to `pfx_password` and PFX to pemToPfx(Key, Cert, Issuers, Root, pfx_password)
// (an empty text when that fails, with its error returned), and sets HasServer / HasClient
// from the extended key usages (never clears them).
// Null record or no Cert, or a Cert text without a PEM block: ErrMissingCert.
Status SetNativeCert(Cert* cert, CertNative& native, std::string_view pfx_password);

// Realm name -> that realm's PKI role names, as the source client lists them.
using PkiRealmRoles = std::map<std::string, std::vector<std::string>>;

// A certificate request together with the realm and role found for it. `csr` is set whenever
// the request itself was made, also when `err` is ErrNoPkiRealm or ErrNoPkiRole.
struct CsrResult {
  std::string csr;       // PEM "CERTIFICATE REQUEST", with its final line break
  std::string csrMount;  // the realm, lower case
  std::string csrRole;   // the role as written in roleMap
  Error err;
};

// A request from native.nativeCert (its subject, DNS names, e-mail addresses, IP addresses and
// URIs, the digest of its signature algorithm) signed with native.nativeKey. The realm is the
// first organisational unit whose lower-case form is a key of roleMap; the role is the first
// role of that realm equal, ignoring case, to one of the other units (in unit order, then
// role order). Missing natives: ErrMissingKey / ErrMissingCert, nothing else set.
CsrResult getCsr(const CertNative& native, const PkiRealmRoles& roleMap);

// The data of a PKI sign request: "csr", "common_name", "format" ("pem"), "alt_names" (DNS
// names then e-mail addresses, joined with ","; only when there are any), "ip_sans",
// "uri_sans" (likewise), "exclude_cn_from_sans" (false when the common name equals one of the
// DNS names or e-mail addresses). Names come from origCert.nativeCert, which must be set.
codec::Object newCsrBody(std::string_view csr, const CertNative& origCert);

// A PKCS#12 bundle in standard Base64: the private key of keyPem (PKCS#1, PKCS#8 or SEC 1),
// which must belong to the certificate of certPem, with the CA certificates (the first PEM
// block of each issuer, then of the root). Legacy form: certificates under
// pbeWithSHAAnd40BitRC2-CBC, key under pbeWithSHAAnd3-KeyTripleDES-CBC, 2048 iterations, 8-byte
// salts, HMAC-SHA-1 with one iteration. Empty key: ErrMissingKey; a key text without a private
// key block: ErrInvalidKey; empty root, or a certificate text without a PEM block:
// ErrMissingCert.
Result<std::string> pemToPfx(std::string_view keyPem, std::string_view certPem,
                             const std::vector<std::string>& issuersPem, std::string_view rootPem,
                             std::string_view password);

}  // namespace varnhold::vault
