// PEM blocks, X.509 certificates and PKCS#1 RSA private keys, over OpenSSL 3's EVP and X509
// interfaces. Every OpenSSL object is owned by a unique_ptr with its free function.
//
// Thread-safety: pure functions; a Certificate or PrivateKey is used by one thread at a time
// (copies of a Certificate are independent).
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace varnhold::vaultapp {

struct X509Free {
  void operator()(X509* x) const;
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const;
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// One PEM block: its type ("CERTIFICATE", "RSA PRIVATE KEY") and the decoded bytes.
struct PemBlock {
  std::string type;
  std::string bytes;
};

// The first well-formed PEM block in `text` (text before it is skipped, as are "Name: value"
// header lines inside it); nullopt when there is none.
std::optional<PemBlock> DecodePem(std::string_view text);

// The pieces of a PEM certificate chain, in order: the text is cut after each
// "-----END CERTIFICATE-----", each piece trimmed and blank pieces dropped; text after the last
// marker is a piece of its own (it then fails to decode where a certificate is wanted).
std::vector<std::string_view> SplitPemChain(std::string_view chain);

// A parsed X.509 certificate. Its text form (JSON, YAML, XML, dumps) is the PEM block.
class Certificate {
 public:
  Certificate() = default;
  Certificate(const Certificate& other);
  Certificate& operator=(const Certificate& other);
  Certificate(Certificate&&) noexcept = default;
  Certificate& operator=(Certificate&&) noexcept = default;

  // Parses DER bytes; trailing bytes after the certificate are an error.
  static Result<Certificate> FromDer(std::string_view der);

  bool empty() const { return x509_ == nullptr; }
  X509* get() const { return x509_.get(); }
  // "-----BEGIN CERTIFICATE-----\n...\n-----END CERTIFICATE-----\n"; empty when empty().
  std::string Pem() const;
  // The subject as one line ("CN=web01.example.org"), for tests and log entries.
  std::string Subject() const;

  friend bool operator==(const Certificate& a, const Certificate& b);

 private:
  std::unique_ptr<X509, X509Free> x509_;
};

// Codec text form: PEM out, PEM in (the first block must be a certificate).
std::string MarshalText(const Certificate& c);
Status UnmarshalText(Certificate& c, std::string_view text);

// Parses DER bytes as a PKCS#1 RSAPrivateKey; every other form (PKCS#8 included) is an error.
Result<PrivateKey> ParsePkcs1PrivateKey(std::string_view der);

}  // namespace varnhold::vaultapp
