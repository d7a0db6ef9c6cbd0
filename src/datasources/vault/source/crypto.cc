#include "datasources/vault/source/crypto.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

#include "datasources/vault/source/derived_cache.h"
#include "errs/errs.h"
#include "platform/base64.h"
#include "platform/strings.h"

namespace varnhold::vault {
namespace {

template <auto FreeFn>
struct Free {
  template <class T>
  void operator()(T* p) const {
    FreeFn(p);
  }
};
template <class T, auto FreeFn>
using Owned = std::unique_ptr<T, Free<FreeFn>>;

using BioPtr = Owned<BIO, BIO_free_all>;
using PKeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using BigNum = Owned<BIGNUM, BN_clear_free>;

void FreeCertStack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using CertStack = Owned<STACK_OF(X509), FreeCertStack>;
// Frees the stack only: its extensions have owners of their own.
void FreeExtStack(STACK_OF(X509_EXTENSION) * s) { sk_X509_EXTENSION_free(s); }
using ExtStack = Owned<STACK_OF(X509_EXTENSION), FreeExtStack>;

// Bytes that may hold a private key: wiped before release.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const unsigned char* p, std::size_t n) : v_(p, p + n) {}
  SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    Wipe();
    v_ = std::move(o.v_);
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Wipe(); }

  const unsigned char* data() const { return v_.data(); }
  std::size_t size() const { return v_.size(); }

 private:
  void Wipe() {
    if (!v_.empty()) OPENSSL_cleanse(v_.data(), v_.size());
  }
  std::vector<unsigned char> v_;
};

// A text that held a secret (a password handed to OpenSSL): wiped when dropped.
struct SecretText {
  explicit SecretText(std::string_view s) : text(s) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
  std::string text;
};

// OpenSSL's reason for the last failure on this thread; the queue is emptied. The reasons
// name routines and causes, never key material.
std::string TakeOpensslReason() {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return "unsupported or malformed data";
  char buf[256];
  ERR_error_string_n(first, buf, sizeof(buf));
  return buf;
}

Error OpensslError(std::string_view step) {
  return Error::New(fmt::format("{} failed: {}", step, TakeOpensslReason()));
}

// ---- PEM --------------------------------------------------------------------------------------

struct PemBlock {
  std::string type;
  std::string headers;  // "Name: value\n" lines, as read
  SecretBytes der;
};

// Every PEM block of `text`, in order, up to the first that does not decode. Text before,
// between and after the blocks is skipped.
std::vector<PemBlock> PemBlocks(std::string_view text, std::size_t limit = SIZE_MAX) {
  std::vector<PemBlock> blocks;
  if (text.empty() || text.size() > INT_MAX) return blocks;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  while (bio && blocks.size() < limit) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    blocks.push_back({name, header, SecretBytes(data, static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  }
  ERR_clear_error();
  return blocks;
}

std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  auto blocks = PemBlocks(text, 1);
  if (blocks.empty()) return std::nullopt;
  return std::move(blocks.front());
}

// One PEM block with its final line break. A secure memory BIO, as the block may be a key.
Result<std::string> EncodePem(const std::string& type, const std::string& headers,
                              const SecretBytes& der) {
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio(bio.get(), type.c_str(), headers.c_str(), der.data(),
                            static_cast<long>(der.size())) <= 0) {
    return Fail(OpensslError("writing a PEM " + type + " block"));
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

// ---- Key encodings ----------------------------------------------------------------------------

bool IsPkcs8(const SecretBytes& der) {
  const unsigned char* p = der.data();
  Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return p8 != nullptr;
}

// A key from DER in its algorithm's own form (PKCS#1 for EVP_PKEY_RSA, SEC 1 for EVP_PKEY_EC).
// A block labelled with the algorithm's own form must hold that form, so PKCS#8 is refused.
//
// Read with the algorithms' own DER readers, which OpenSSL 3.0 marks deprecated in favour of
// its decoder framework; that framework searches its whole registry under its locks for every
// key, and was a fifth of a stored minion's record in CPU.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Result<PKey> DecodeTypeSpecific(const SecretBytes& der, int key_type, std::string_view what) {
  if (IsPkcs8(der)) {
    return Fail(Error::New(fmt::format("parsing the {} failed: the data is a PKCS#8 key", what)));
  }
  if (der.size() == 0 || der.size() > LONG_MAX) {
    return Fail(Error::New(fmt::format("parsing the {} failed: no data", what)));
  }
  const unsigned char* p = der.data();
  const long len = static_cast<long>(der.size());
  PKey key(EVP_PKEY_new());
  bool ok = false;
  if (key_type == EVP_PKEY_RSA) {
    RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, len);
    ok = rsa != nullptr && key && EVP_PKEY_assign(key.get(), EVP_PKEY_RSA, rsa) == 1;
    if (!ok) RSA_free(rsa);
  } else {
    EC_KEY* ec = d2i_ECPrivateKey(nullptr, &p, len);
    ok = ec != nullptr && key && EVP_PKEY_assign(key.get(), EVP_PKEY_EC, ec) == 1;
    if (!ok) EC_KEY_free(ec);
  }
  if (!ok) return Fail(OpensslError(fmt::format("parsing the {}", what)));
  if (p != der.data() + der.size()) {
    return Fail(Error::New(fmt::format("parsing the {} failed: trailing data", what)));
  }
  return key;
}
#pragma GCC diagnostic pop

Result<PKey> DecodePkcs8(const SecretBytes& der) {
  const unsigned char* p = der.data();
  Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!p8) return Fail(OpensslError("parsing the PKCS#8 private key"));
  if (p != der.data() + der.size()) {
    return Fail(Error::New("parsing the PKCS#8 private key failed: trailing data"));
  }
  PKey key(EVP_PKCS82PKEY(p8.get()));
  if (!key) return Fail(OpensslError("parsing the PKCS#8 private key"));
  return key;
}

Result<PKey> DecodePkcs1Rsa(const SecretBytes& der) {
  return DecodeTypeSpecific(der, EVP_PKEY_RSA, "PKCS#1 RSA private key");
}

// `key` in DER through an encoder; `structure` is "type-specific" (PKCS#1 for RSA),
// "PrivateKeyInfo" (PKCS#8) or "SubjectPublicKeyInfo" (PKIX). For keys made by a provider.
Result<SecretBytes> EncodeDer(const EVP_PKEY* key, int selection, const char* structure,
                              std::string_view what) {
  Owned<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, "DER", structure, nullptr));
  unsigned char* data = nullptr;
  std::size_t len = 0;
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 ||
      OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) {
    return Fail(OpensslError(fmt::format("encoding the {}", what)));
  }
  SecretBytes out(data, len);
  OPENSSL_clear_free(data, len);
  return out;
}

// What one of OpenSSL's DER writers makes of `obj`. These take the key's own encoding
// directly, where an encoder context would first search the encoder registry.
template <class T>
Result<SecretBytes> WriteDer(int (*write)(const T*, unsigned char**), const T* obj,
                             std::string_view what) {
  unsigned char* data = nullptr;
  const int len = write(obj, &data);
  if (len <= 0) return Fail(OpensslError(fmt::format("encoding the {}", what)));
  SecretBytes out(data, static_cast<std::size_t>(len));
  OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  return out;
}

Result<SecretBytes> PkixDer(const EVP_PKEY* key) {
  return WriteDer(i2d_PUBKEY, key, "PKIX public key");
}

Result<SecretBytes> Pkcs8Der(const EVP_PKEY* key) {
  Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(EVP_PKEY2PKCS8(key));
  if (!p8) return Fail(OpensslError("encoding the PKCS#8 private key"));
  return WriteDer(i2d_PKCS8_PRIV_KEY_INFO, static_cast<const PKCS8_PRIV_KEY_INFO*>(p8.get()),
                  "PKCS#8 private key");
}

// A key object holding only the public half of `key`.
Result<PKey> PublicOnly(const EVP_PKEY* key) {
  auto der = PkixDer(key);
  if (!der) return Fail(der.error());
  const unsigned char* p = der->data();
  PKey pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!pub) return Fail(OpensslError("reading back the public key"));
  return pub;
}

// The consistency checks of an RSA private key: a usable public exponent, n = p * q, and
// d * e = 1 modulo p - 1 and q - 1. No primality tests: they would cost tens of milliseconds
// on every lookup of a stored 4096-bit key.
Status ValidateRsa(const EVP_PKEY* key) {
  const Error invalid = Error::New("the RSA private key is not valid");
  auto get = [&](const char* name) {
    BIGNUM* raw = nullptr;
    EVP_PKEY_get_bn_param(key, name, &raw);
    return BigNum(raw);
  };
  BigNum n = get(OSSL_PKEY_PARAM_RSA_N), e = get(OSSL_PKEY_PARAM_RSA_E),
         d = get(OSSL_PKEY_PARAM_RSA_D), p = get(OSSL_PKEY_PARAM_RSA_FACTOR1),
         q = get(OSSL_PKEY_PARAM_RSA_FACTOR2);
  ERR_clear_error();
  if (!n || !e || !d || !p || !q) return Fail(invalid);
  if (BN_is_zero(n.get()) || BN_cmp(e.get(), BN_value_one()) <= 0 || BN_num_bits(e.get()) > 31) {
    return Fail(invalid);
  }
  Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_secure_new());
  BigNum prod(BN_secure_new()), de(BN_secure_new()), rem(BN_secure_new()), pm1(BN_secure_new());
  if (!ctx || !prod || !de || !rem || !pm1 || !BN_mul(prod.get(), p.get(), q.get(), ctx.get())) {
    return Fail(OpensslError("checking the RSA private key"));
  }
  if (BN_cmp(prod.get(), n.get()) != 0) return Fail(invalid);
  if (!BN_mul(de.get(), d.get(), e.get(), ctx.get())) {
    return Fail(OpensslError("checking the RSA private key"));
  }
  for (const BIGNUM* prime : {p.get(), q.get()}) {
    if (!BN_copy(pm1.get(), prime) || !BN_sub_word(pm1.get(), 1) || BN_is_zero(pm1.get()) ||
        !BN_mod(rem.get(), de.get(), pm1.get(), ctx.get())) {
      ERR_clear_error();
      return Fail(invalid);
    }
    if (!BN_is_one(rem.get())) return Fail(invalid);
  }
  return {};
}

// The RSA private key of the first PEM block of `text` (PKCS#1), validated.
Result<PKey> NativePrivateFromText(std::string_view text) {
  auto block = FirstPemBlock(text);
  if (!block) return Fail(errs::ErrInvalidKey);
  auto key = DecodePkcs1Rsa(block->der);
  if (!key) return key;
  if (auto st = ValidateRsa(key->get()); !st) return Fail(st.error());
  return key;
}

std::string_view KeyText(const SaltPrivateKey& key) { return key.Text; }
std::string_view KeyText(const Cert& cert) {
  return cert.Key ? std::string_view(*cert.Key) : std::string_view();
}

Result<int> KeySizeOf(std::string_view text) {
  auto key = NativePrivateFromText(text);
  if (!key) return Fail(key.error());
  int bits = EVP_PKEY_get_bits(key->get());
  if (bits <= 0) return Fail(OpensslError("reading the RSA key size"));
  return (bits + 7) / 8 * 8;
}

// Slots of each cache of derived values: a site's keys and certificates several times over,
// bounding the memory to tens of megabytes.
constexpr std::size_t kDerivedSlots = 4096;

// Public keys of Salt private keys, kept by the digest of the private key's text: every lookup
// of a stored minion asks for it, and reading and checking a 4096-bit key is a good part of a
// record's CPU.
DerivedCache<std::string>& SaltPublicCache() {
  static DerivedCache<std::string> cache(kDerivedSlots);
  return cache;
}

// A digest's bytes as the slot of a value kept by that digest.
std::string_view SlotOf(const InputDigest& digest) {
  return std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
}

Result<std::string> PemPublicOf(std::string_view text) {
  auto make = [&]() -> Result<std::shared_ptr<const std::string>> {
    auto key = NativePrivateFromText(text);
    if (!key) return Fail(key.error());
    auto der = PkixDer(key->get());
    if (!der) return Fail(der.error());
    auto pem = EncodePem("PUBLIC KEY", "", *der);
    if (!pem) return Fail(pem.error());
    return std::make_shared<const std::string>(platform::TrimSpace(*pem));
  };
  const std::optional<InputDigest> digest = DigestOfInputs({text});
  auto pub = digest ? SaltPublicCache().FindOrMake(SlotOf(*digest), *digest, make) : make();
  if (!pub) return Fail(pub.error());
  return **pub;
}

Result<PKey> NativePublicOf(std::string_view text) {
  auto key = NativePrivateFromText(text);
  if (!key) return key;
  return PublicOnly(key->get());
}

// ---- Certificates -----------------------------------------------------------------------------

Result<X509Ptr> ParseCertificate(const SecretBytes& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Fail(OpensslError("parsing the X.509 certificate"));
  if (p != der.data() + der.size()) {
    return Fail(Error::New("parsing the X.509 certificate failed: trailing data"));
  }
  return cert;
}

std::string Asn1Text(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// Every value of attribute `nid` in `name`, in order, as UTF-8.
std::vector<std::string> NameValues(const X509_NAME* name, int nid) {
  std::vector<std::string> out;
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) {
      ERR_clear_error();
      out.emplace_back();
      continue;
    }
    out.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

std::string IpText(const ASN1_OCTET_STRING* ip) {
  const unsigned char* b = ASN1_STRING_get0_data(ip);
  int len = ASN1_STRING_length(ip);
  static constexpr unsigned char kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char buf[INET6_ADDRSTRLEN] = {};
  if (len == 4 || (len == 16 && std::equal(kV4Mapped, kV4Mapped + 12, b))) {
    inet_ntop(AF_INET, b + (len - 4), buf, sizeof(buf));
    return buf;
  }
  if (len == 16) {
    inet_ntop(AF_INET6, b, buf, sizeof(buf));
    return buf;
  }
  std::string out = "?";
  for (int i = 0; i < len; ++i) out += fmt::format("{:02x}", b[i]);
  return out;
}

struct SubjectAltNames {
  std::vector<std::string> dns, email, ip, uri;
};

SubjectAltNames AltNamesOf(const X509* cert) {
  SubjectAltNames out;
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    switch (gn->type) {
      case GEN_DNS:
        out.dns.push_back(Asn1Text(gn->d.dNSName));
        break;
      case GEN_EMAIL:
        out.email.push_back(Asn1Text(gn->d.rfc822Name));
        break;
      case GEN_IPADD:
        out.ip.push_back(IpText(gn->d.iPAddress));
        break;
      case GEN_URI:
        out.uri.push_back(Asn1Text(gn->d.uniformResourceIdentifier));
        break;
      default:
        break;
    }
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts) {
  return fmt::format("{}", fmt::join(parts, ","));
}

// The subjectAltName extension of a request: the certificate's DNS names, e-mail addresses, IP
// addresses and URIs, in that order. Null when the certificate has none of them.
Result<Owned<X509_EXTENSION, X509_EXTENSION_free>> RequestAltNames(const X509* cert) {
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> src(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> kept(sk_GENERAL_NAME_new_null());
  if (!kept) return Fail(OpensslError("building the request's alternative names"));
  for (int type : {GEN_DNS, GEN_EMAIL, GEN_IPADD, GEN_URI}) {
    for (int i = 0; src && i < sk_GENERAL_NAME_num(src.get()); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(src.get(), i);
      if (gn->type != type) continue;
      GENERAL_NAME* copy = GENERAL_NAME_dup(gn);
      if (copy == nullptr || sk_GENERAL_NAME_push(kept.get(), copy) <= 0) {
        GENERAL_NAME_free(copy);
        return Fail(OpensslError("building the request's alternative names"));
      }
    }
  }
  if (sk_GENERAL_NAME_num(kept.get()) == 0) return Owned<X509_EXTENSION, X509_EXTENSION_free>();
  Owned<X509_EXTENSION, X509_EXTENSION_free> ext(
      X509V3_EXT_i2d(NID_subject_alt_name, 0, kept.get()));
  if (!ext) return Fail(OpensslError("building the request's alternative names"));
  return ext;
}

// The digest of the certificate's signature algorithm, for signing a request with `key`;
// null for keys that sign without a separate digest (Ed25519).
const EVP_MD* RequestDigest(const X509* cert, const EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ||
      EVP_PKEY_get_base_id(key) == EVP_PKEY_ED448) {
    return nullptr;
  }
  int md_nid = NID_undef;
  int pkey_nid = NID_undef;
  if (OBJ_find_sigid_algs(X509_get_signature_nid(cert), &md_nid, &pkey_nid) == 1 &&
      md_nid != NID_undef) {
    if (const EVP_MD* md = EVP_get_digestbynid(md_nid)) return md;
  }
  return EVP_sha256();
}

// ---- PKCS#12 ----------------------------------------------------------------------------------

// A library context of its own with the default and legacy providers: RC2-40 lives in the
// legacy provider, and loading it here leaves the process-wide context (and TLS) untouched.
// Made once and kept for the life of the process.
struct Pkcs12Context {
  OSSL_LIB_CTX* ctx = nullptr;
  EVP_MD* sha1 = nullptr;  // the integrity check's digest, fetched once
  std::string error;
};

const Pkcs12Context& LegacyContext() {
  static const Pkcs12Context made = [] {
    Pkcs12Context c;
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr || OSSL_PROVIDER_load(ctx, "default") == nullptr ||
        OSSL_PROVIDER_load(ctx, "legacy") == nullptr) {
      c.error = "loading the OpenSSL legacy provider failed: " + TakeOpensslReason();
      OSSL_LIB_CTX_free(ctx);
      return c;
    }
    c.sha1 = EVP_MD_fetch(ctx, "SHA1", nullptr);
    if (c.sha1 == nullptr) {
      c.error = "fetching SHA-1 for PKCS#12 failed: " + TakeOpensslReason();
      OSSL_LIB_CTX_free(ctx);
      return c;
    }
    c.ctx = ctx;
    return c;
  }();
  return made;
}

// The private key of a key text as a TLS key pair takes it: the first block whose type is
// "PRIVATE KEY" or ends in " PRIVATE KEY", parsed as PKCS#1, else PKCS#8, else SEC 1.
Result<PKey> TlsPrivateKey(std::string_view keyPem) {
  for (auto& block : PemBlocks(keyPem)) {
    const std::string& t = block.type;
    if (t != "PRIVATE KEY" && !(t.size() > 12 && t.ends_with(" PRIVATE KEY"))) continue;
    if (auto k = DecodePkcs1Rsa(block.der)) return k;
    if (auto k = DecodePkcs8(block.der)) return k;
    if (auto k = DecodeTypeSpecific(block.der, EVP_PKEY_EC, "SEC 1 EC private key")) return k;
    ERR_clear_error();
    return Fail(Error::New("parsing the private key failed: not a PKCS#1, PKCS#8 or SEC 1 key"));
  }
  return Fail(errs::ErrInvalidKey);
}

Status AppendFirstBlockDer(std::string_view pem, std::vector<unsigned char>& out) {
  auto block = FirstPemBlock(pem);
  if (!block) return Fail(errs::ErrMissingCert);
  out.insert(out.end(), block->der.data(), block->der.data() + block->der.size());
  return {};
}

// The CA certificates of a bundle, parsed: the first PEM block of each issuer, then of the root.
// Shared read-only between bundles.
struct CaChain {
  CertStack certs;
};

// The few chains of a site's realms serve all its minions, so they are parsed once each.
constexpr std::size_t kCaChainSlots = 64;

DerivedCache<CaChain>& CaChainCache() {
  static DerivedCache<CaChain> cache(kCaChainSlots);
  return cache;
}

Result<std::shared_ptr<const CaChain>> ParsedCas(const std::vector<std::string>& issuersPem,
                                                 std::string_view rootPem) {
  auto make = [&]() -> Result<std::shared_ptr<const CaChain>> {
    std::vector<unsigned char> ca_der;
    for (const auto& issuer : issuersPem) {
      if (auto st = AppendFirstBlockDer(issuer, ca_der); !st) return Fail(st.error());
    }
    if (auto st = AppendFirstBlockDer(rootPem, ca_der); !st) return Fail(st.error());
    auto chain = std::make_shared<CaChain>();
    chain->certs.reset(sk_X509_new_null());
    if (!chain->certs) return Fail(OpensslError("collecting the CA certificates"));
    const unsigned char* p = ca_der.data();
    const unsigned char* const end = ca_der.data() + ca_der.size();
    while (p < end) {
      X509* ca = d2i_X509(nullptr, &p, static_cast<long>(end - p));
      if (ca == nullptr) return Fail(OpensslError("parsing the CA certificates"));
      if (sk_X509_push(chain->certs.get(), ca) <= 0) {
        X509_free(ca);
        return Fail(OpensslError("collecting the CA certificates"));
      }
    }
    return std::shared_ptr<const CaChain>(std::move(chain));
  };
  std::vector<std::string_view> texts{rootPem};
  texts.insert(texts.end(), issuersPem.begin(), issuersPem.end());
  const std::optional<InputDigest> digest = DigestOfInputs(texts);
  return digest ? CaChainCache().FindOrMake(SlotOf(*digest), *digest, make) : make();
}

// pemToPfx, given the leaf already parsed when the caller has it (`leaf`: the first
// CERTIFICATE block of certPem), else null.
Result<std::string> PackPfx(std::string_view keyPem, std::string_view certPem, const X509* leaf,
                            const std::vector<std::string>& issuersPem, std::string_view rootPem,
                            std::string_view password) {
  if (platform::TrimSpace(keyPem).empty()) return Fail(errs::ErrMissingKey);
  if (platform::TrimSpace(rootPem).empty()) return Fail(errs::ErrMissingCert);

  auto cas = ParsedCas(issuersPem, rootPem);
  if (!cas) return Fail(cas.error());

  X509Ptr parsed_leaf;
  if (leaf == nullptr) {
    for (auto& block : PemBlocks(certPem)) {
      if (block.type != "CERTIFICATE") continue;
      auto parsed = ParseCertificate(block.der);
      if (!parsed) return Fail(parsed.error());
      parsed_leaf = std::move(*parsed);
      break;
    }
    if (!parsed_leaf) return Fail(errs::ErrMissingCert);
    leaf = parsed_leaf.get();
  }
  auto key = TlsPrivateKey(keyPem);
  if (!key) return Fail(key.error());
  const EVP_PKEY* cert_pub = X509_get0_pubkey(leaf);
  if (cert_pub == nullptr || EVP_PKEY_eq(cert_pub, key->get()) != 1) {
    ERR_clear_error();
    return Fail(Error::New("the private key does not match the certificate's public key"));
  }

  const Pkcs12Context& legacy = LegacyContext();
  if (legacy.ctx == nullptr) return Fail(Error::New(legacy.error));
  SecretText pass(password);
  Owned<PKCS12, PKCS12_free> p12(
      PKCS12_create_ex(pass.text.c_str(), nullptr, key->get(), const_cast<X509*>(leaf),
                       (*cas)->certs.get(), NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                       NID_pbe_WithSHA1And40BitRC2_CBC, 2048, -1, 0, legacy.ctx, nullptr));
  if (!p12) return Fail(OpensslError("building the PKCS#12 bundle"));
  // The MAC is added here: left to PKCS12_create it would be HMAC-SHA-256, which older
  // readers of the legacy form cannot check.
  if (PKCS12_set_mac(p12.get(), pass.text.c_str(), -1, nullptr, 0, 1, legacy.sha1) != 1) {
    return Fail(OpensslError("adding the PKCS#12 integrity check"));
  }
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(p12.get(), &der);
  if (len <= 0) return Fail(OpensslError("encoding the PKCS#12 bundle"));
  SecretBytes bundle(der, static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return platform::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(bundle.data()), bundle.size()));
}

// ---- Derived values kept per certificate serial ------------------------------------------------

// What SetNativeKeys derives from a certificate's key text.
struct KeyDerived {
  KeyDerived() = default;
  KeyDerived(const KeyDerived&) = delete;
  KeyDerived& operator=(const KeyDerived&) = delete;
  ~KeyDerived() { OPENSSL_cleanse(key8.data(), key8.size()); }

  PKey key;
  PKey pub;
  std::string key8;
  std::string pub8;
  std::optional<std::string> rsaPublic;
};

// What SetNativeCert derives from a certificate, its key, chain and bundle password.
struct CertDerived {
  X509Ptr cert;
  std::string pfx;
  Error pfx_error;  // set: the bundle could not be packed (pfx is empty)
  bool server = false;
  bool client = false;
};

DerivedCache<KeyDerived>& KeyCache() {
  static DerivedCache<KeyDerived> cache(kDerivedSlots);
  return cache;
}

DerivedCache<CertDerived>& CertCache() {
  static DerivedCache<CertDerived> cache(kDerivedSlots);
  return cache;
}

// The serial a record's derived values are kept under; none for a record without one.
std::optional<std::string_view> SerialOf(const Cert& cert) {
  if (!cert.Serial || cert.Serial->empty()) return std::nullopt;
  return std::string_view(*cert.Serial);
}

std::optional<InputDigest> DigestOfBundleInputs(std::string_view key, std::string_view cert,
                                                const std::vector<std::string>& issuers,
                                                std::string_view root, std::string_view password) {
  std::vector<std::string_view> parts{key, cert, root, password};
  parts.insert(parts.end(), issuers.begin(), issuers.end());
  return DigestOfInputs(parts);
}

// Another owner of a shared OpenSSL object (read-only from then on).
PKey SharedRef(EVP_PKEY* key) {
  if (key != nullptr) EVP_PKEY_up_ref(key);
  return PKey(key);
}
X509Ptr SharedRef(X509* cert) {
  if (cert != nullptr) X509_up_ref(cert);
  return X509Ptr(cert);
}

Result<std::shared_ptr<const KeyDerived>> DeriveKeys(std::string_view keyText) {
  auto block = FirstPemBlock(keyText);
  if (!block) return Fail(errs::ErrInvalidKey);

  auto out = std::make_shared<KeyDerived>();
  if (block->type == "EC PRIVATE KEY") {
    auto k = DecodeTypeSpecific(block->der, EVP_PKEY_EC, "SEC 1 EC private key");
    if (!k) return Fail(k.error());
    out->key = std::move(*k);
  } else if (block->type == "RSA PRIVATE KEY") {
    auto k = DecodePkcs1Rsa(block->der);
    if (!k) return Fail(k.error());
    out->key = std::move(*k);
    // For an RSA key its own public form is PKCS#1.
    auto pub_der = WriteDer(i2d_PublicKey, static_cast<const EVP_PKEY*>(out->key.get()),
                            "PKCS#1 RSA public key");
    if (!pub_der) return Fail(pub_der.error());
    auto pem = EncodePem("RSA PUBLIC KEY", block->headers, *pub_der);
    if (!pem) return Fail(pem.error());
    out->rsaPublic = std::move(*pem);
  } else {
    auto k = DecodePkcs8(block->der);
    if (!k) return Fail(k.error());
    switch (EVP_PKEY_get_base_id(k->get())) {
      case EVP_PKEY_RSA:
      case EVP_PKEY_EC:
      case EVP_PKEY_X25519:
      case EVP_PKEY_ED25519:
        break;
      default:
        return Fail(errs::ErrInvalidKey);
    }
    out->key = std::move(*k);
  }
  auto pub = PublicOnly(out->key.get());
  if (!pub) return Fail(pub.error());
  out->pub = std::move(*pub);

  auto der8 = Pkcs8Der(out->key.get());
  if (!der8) return Fail(der8.error());
  auto key8 = EncodePem("PRIVATE KEY", block->headers, *der8);
  if (!key8) return Fail(key8.error());
  out->key8 = std::move(*key8);

  auto pkix = PkixDer(out->pub.get());
  if (!pkix) return Fail(pkix.error());
  auto pub8 = EncodePem("PUBLIC KEY", block->headers, *pkix);
  if (!pub8) return Fail(pub8.error());
  out->pub8 = std::move(*pub8);
  return std::shared_ptr<const KeyDerived>(std::move(out));
}

}  // namespace

// ---- Salt key pair ----------------------------------------------------------------------------

Result<MinionKeypair> NewMinionKeypair(int key_size) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), key_size) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &raw) <= 0) {
    return Fail(OpensslError(fmt::format("generating a {}-bit RSA key", key_size)));
  }
  PKey key(raw);
  if (auto st = ValidateRsa(key.get()); !st) return Fail(st.error());
  auto der = EncodeDer(key.get(), EVP_PKEY_KEYPAIR, "type-specific", "PKCS#1 RSA private key");
  if (!der) return Fail(der.error());
  auto pem = EncodePem("RSA PRIVATE KEY", "", *der);
  if (!pem) return Fail(pem.error());
  MinionKeypair out;
  out.Private.Text = std::string(platform::TrimSpace(*pem));
  OPENSSL_cleanse(pem->data(), pem->size());
  auto pub = PemPublicOf(out.Private.Text);
  if (!pub) return Fail(pub.error());
  out.Public = std::move(*pub);
  return out;
}

Result<PKey> GetNativePrivate(const SaltPrivateKey& key) {
  return NativePrivateFromText(KeyText(key));
}
Result<PKey> GetNativePrivate(const Cert& cert) { return NativePrivateFromText(KeyText(cert)); }
Result<PKey> GetNativePublic(const SaltPrivateKey& key) { return NativePublicOf(KeyText(key)); }
Result<PKey> GetNativePublic(const Cert& cert) { return NativePublicOf(KeyText(cert)); }
Result<int> GetPrivateKeySize(const SaltPrivateKey& key) { return KeySizeOf(KeyText(key)); }
Result<int> GetPrivateKeySize(const Cert& cert) { return KeySizeOf(KeyText(cert)); }
Result<std::string> GetPemPublic(const SaltPrivateKey& key) { return PemPublicOf(KeyText(key)); }
Result<std::string> GetPemPublic(const Cert& cert) { return PemPublicOf(KeyText(cert)); }

// ---- Certificates -----------------------------------------------------------------------------

Status SetNativeKeys(Cert* cert, CertNative& native) {
  if (cert == nullptr || !cert->Key) return Fail(errs::ErrMissingKey);
  const std::optional<std::string_view> serial = SerialOf(*cert);
  std::optional<InputDigest> digest;
  if (serial) digest = DigestOfInputs({*cert->Key});
  auto make = [&] { return DeriveKeys(*cert->Key); };
  auto made = digest ? KeyCache().FindOrMake(*serial, *digest, make) : make();
  if (!made) return Fail(made.error());
  const std::shared_ptr<const KeyDerived> derived = std::move(*made);
  native.nativeKey = SharedRef(derived->key.get());
  native.nativePubKey = SharedRef(derived->pub.get());
  if (derived->rsaPublic) cert->PubKey = *derived->rsaPublic;
  cert->Key8 = derived->key8;
  cert->PubKey8 = derived->pub8;
  return {};
}

Status SetNativeCert(Cert* cert, CertNative& native, std::string_view pfx_password) {
  if (cert == nullptr || !cert->Cert) return Fail(errs::ErrMissingCert);
  static const std::vector<std::string> kNoIssuers;
  const std::vector<std::string>& issuers = cert->Issuers ? *cert->Issuers : kNoIssuers;
  const std::string_view key = cert->Key ? std::string_view(*cert->Key) : std::string_view();
  const std::string_view root = cert->Root ? std::string_view(*cert->Root) : std::string_view();

  const std::optional<std::string_view> serial = SerialOf(*cert);
  std::optional<InputDigest> digest;
  if (serial) digest = DigestOfBundleInputs(key, *cert->Cert, issuers, root, pfx_password);
  auto make = [&]() -> Result<std::shared_ptr<const CertDerived>> {
    auto made = std::make_shared<CertDerived>();
    auto block = FirstPemBlock(*cert->Cert);
    if (!block) return Fail(errs::ErrMissingCert);
    auto parsed = ParseCertificate(block->der);
    if (!parsed) return Fail(parsed.error());
    made->cert = std::move(*parsed);
    // The bundle holds the first CERTIFICATE block: when that is the block just parsed, it is
    // not parsed again.
    const X509* leaf = block->type == "CERTIFICATE" ? made->cert.get() : nullptr;
    auto pfx = PackPfx(key, *cert->Cert, leaf, issuers, root, pfx_password);
    if (!pfx) {
      made->pfx_error = pfx.error();
      return std::shared_ptr<const CertDerived>(std::move(made));
    }
    made->pfx = std::move(*pfx);
    X509* x = made->cert.get();
    if ((X509_get_extension_flags(x) & EXFLAG_XKUSAGE) != 0) {
      const std::uint32_t usages = X509_get_extended_key_usage(x);
      made->server = (usages & XKU_SSL_SERVER) != 0;
      made->client = (usages & XKU_SSL_CLIENT) != 0;
    }
    return std::shared_ptr<const CertDerived>(std::move(made));
  };
  // A certificate whose bundle could not be packed is answered as such but not kept.
  auto made = digest ? CertCache().FindOrMake(*serial, *digest, make,
                                              [](const CertDerived& d) { return !d.pfx_error; })
                     : make();
  if (!made) return Fail(made.error());
  const std::shared_ptr<const CertDerived> derived = std::move(*made);
  native.nativeCert = SharedRef(derived->cert.get());

  std::vector<std::string> local{*cert->Cert};
  local.insert(local.end(), issuers.begin(), issuers.end());
  std::vector<std::string> trust = issuers;
  if (cert->Root) trust.push_back(*cert->Root);
  std::vector<std::string> full{*cert->Cert};
  full.insert(full.end(), trust.begin(), trust.end());
  cert->LocalChain = std::move(local);
  cert->TrustChain = std::move(trust);
  cert->FullChain = std::move(full);

  cert->PfxPassword = std::string(pfx_password);
  if (derived->pfx_error) {
    cert->PFX = std::string();
    return Fail(derived->pfx_error);
  }
  cert->PFX = derived->pfx;
  if (derived->server) cert->HasServer = true;
  if (derived->client) cert->HasClient = true;
  return {};
}

CsrResult getCsr(const CertNative& native, const PkiRealmRoles& roleMap) {
  CsrResult out;
  if (!native.nativeKey) {
    out.err = errs::ErrMissingKey;
    return out;
  }
  if (!native.nativeCert) {
    out.err = errs::ErrMissingCert;
    return out;
  }
  const X509* cert = native.nativeCert.get();
  EVP_PKEY* key = native.nativeKey.get();

  Owned<X509_REQ, X509_REQ_free> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_REQ_set_subject_name(req.get(), X509_get_subject_name(cert)) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1) {
    out.err = OpensslError("building the certificate request");
    return out;
  }
  auto san = RequestAltNames(cert);
  if (!san) {
    out.err = san.error();
    return out;
  }
  if (*san) {
    ExtStack exts(sk_X509_EXTENSION_new_null());
    if (!exts || sk_X509_EXTENSION_push(exts.get(), san->get()) <= 0 ||
        X509_REQ_add_extensions(req.get(), exts.get()) != 1) {
      out.err = OpensslError("adding the alternative names to the certificate request");
      return out;
    }
  }
  if (X509_REQ_sign(req.get(), key, RequestDigest(cert, key)) <= 0) {
    out.err = OpensslError("signing the certificate request");
    return out;
  }
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) {
    out.err = OpensslError("encoding the certificate request");
    return out;
  }
  SecretBytes req_der(der, static_cast<std::size_t>(len));
  OPENSSL_free(der);
  auto pem = EncodePem("CERTIFICATE REQUEST", "", req_der);
  if (!pem) {
    out.err = pem.error();
    return out;
  }
  out.csr = std::move(*pem);

  // The realm is the first unit naming a PKI realm; the other units are role candidates.
  std::vector<std::string> units =
      NameValues(X509_get_subject_name(cert), NID_organizationalUnitName);
  auto realm_unit = std::find_if(units.begin(), units.end(), [&](const std::string& u) {
    return roleMap.contains(platform::AsciiLower(u));
  });
  if (realm_unit == units.end() || realm_unit->empty()) {
    out.err = errs::ErrNoPkiRealm;
    return out;
  }
  const std::string realm = platform::AsciiLower(*realm_unit);
  units.erase(realm_unit);
  const std::vector<std::string>& roles = roleMap.at(realm);
  for (const auto& candidate : units) {
    const std::string wanted = platform::AsciiLower(candidate);
    for (const auto& role : roles) {
      if (platform::AsciiLower(role) == wanted) {
        out.csrMount = realm;
        out.csrRole = role;
        return out;
      }
    }
  }
  out.csrMount = realm;
  out.err = errs::ErrNoPkiRole;
  return out;
}

codec::Object newCsrBody(std::string_view csr, const CertNative& origCert) {
  codec::Object body;
  body.Set("csr", std::string(csr));
  body.Set("format", "pem");
  const X509* cert = origCert.nativeCert.get();
  if (cert == nullptr) {
    body.Set("common_name", "");
    body.Set("exclude_cn_from_sans", true);
    return body;
  }
  auto cns = NameValues(X509_get_subject_name(cert), NID_commonName);
  const std::string cn = cns.empty() ? std::string() : cns.back();
  body.Set("common_name", cn);
  SubjectAltNames names = AltNamesOf(cert);
  std::vector<std::string> alt = names.dns;
  alt.insert(alt.end(), names.email.begin(), names.email.end());
  if (!alt.empty()) body.Set("alt_names", Join(alt));
  if (!names.ip.empty()) body.Set("ip_sans", Join(names.ip));
  if (!names.uri.empty()) body.Set("uri_sans", Join(names.uri));
  const bool cn_in_sans = std::find(alt.begin(), alt.end(), cn) != alt.end();
  body.Set("exclude_cn_from_sans", !cn_in_sans);
  return body;
}

Result<std::string> pemToPfx(std::string_view keyPem, std::string_view certPem,
                             const std::vector<std::string>& issuersPem, std::string_view rootPem,
                             std::string_view password) {
  return PackPfx(keyPem, certPem, nullptr, issuersPem, rootPem, password);
}

}  // namespace varnhold::vault
