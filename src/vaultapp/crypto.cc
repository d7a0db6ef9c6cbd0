#include "vaultapp/crypto.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <climits>
#include <cstdint>

#include "platform/strings.h"

namespace varnhold::vaultapp {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

std::string BioText(BIO* b) {
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(b, &mem);
  if (mem == nullptr || mem->data == nullptr) return {};
  return std::string(mem->data, mem->length);
}

// Standard Base64 with padding; white space between the characters is skipped.
std::optional<std::string> Base64Decode(std::string_view in) {
  static const std::array<std::int8_t, 256> table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return t;
  }();
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  int pad = 0;
  std::size_t count = 0;
  for (char ch : in) {
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
    ++count;
    if (ch == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return std::nullopt;  // data after padding
    std::int8_t v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (count % 4 != 0 || pad > 2) return std::nullopt;
  return out;
}

// Drops the "Name: value" header lines (and the blank line after them) of an old-style block.
std::string_view SkipHeaders(std::string_view body) {
  std::string_view rest = body;
  bool had_header = false;
  while (true) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.find(':') == std::string_view::npos) break;
    had_header = true;
    if (nl == std::string_view::npos) return {};
    rest.remove_prefix(nl + 1);
  }
  if (had_header) {
    while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
  }
  return rest;
}

}  // namespace

void X509Free::operator()(X509* x) const { X509_free(x); }
void PKeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

std::optional<PemBlock> DecodePem(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  std::size_t from = 0;
  while (true) {
    std::size_t begin = text.find(kBegin, from);
    if (begin == std::string_view::npos) return std::nullopt;
    from = begin + kBegin.size();
    // The marker must start a line.
    if (begin > 0 && text[begin - 1] != '\n') continue;
    std::size_t type_end = text.find(kDashes, from);
    std::size_t line_end = text.find('\n', from);
    if (type_end == std::string_view::npos || type_end > line_end) continue;
    std::string type(text.substr(from, type_end - from));
    std::size_t body_start = type_end + kDashes.size();
    if (body_start < text.size() && text[body_start] == '\r') ++body_start;
    if (body_start < text.size() && text[body_start] != '\n') continue;
    std::string end_marker = "-----END " + type + "-----";
    std::size_t end = text.find(end_marker, body_start);
    if (end == std::string_view::npos) continue;
    std::string_view body = text.substr(body_start, end - body_start);
    while (!body.empty() && (body.front() == '\r' || body.front() == '\n')) body.remove_prefix(1);
    auto bytes = Base64Decode(SkipHeaders(body));
    if (!bytes) continue;
    return PemBlock{std::move(type), std::move(*bytes)};
  }
}

std::vector<std::string_view> SplitPemChain(std::string_view chain) {
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string_view> pieces;
  auto keep = [&](std::string_view piece) {
    piece = platform::TrimSpace(piece);
    if (!piece.empty()) pieces.push_back(piece);
  };
  for (auto end = chain.find(kEnd); end != std::string_view::npos; end = chain.find(kEnd)) {
    keep(chain.substr(0, end + kEnd.size()));
    chain.remove_prefix(end + kEnd.size());
  }
  keep(chain);
  return pieces;
}

Certificate::Certificate(const Certificate& other)
    : x509_(other.x509_ ? X509_dup(other.x509_.get()) : nullptr) {}

Certificate& Certificate::operator=(const Certificate& other) {
  if (this != &other) x509_.reset(other.x509_ ? X509_dup(other.x509_.get()) : nullptr);
  return *this;
}

Result<Certificate> Certificate::FromDer(std::string_view der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) {
    return Fail(Error::New("x509: certificate too large"));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (x == nullptr) return Fail(Error::New("x509: malformed certificate"));
  Certificate c;
  c.x509_.reset(x);
  if (p != end) return Fail(Error::New("x509: trailing data"));
  return c;
}

std::string Certificate::Pem() const {
  if (!x509_) return {};
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x509_.get()) != 1) {
    ERR_clear_error();
    return {};
  }
  return BioText(bio.get());
}

std::string Certificate::Subject() const {
  if (!x509_) return {};
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(x509_.get()), 0, XN_FLAG_RFC2253);
  return BioText(bio.get());
}

bool operator==(const Certificate& a, const Certificate& b) {
  if (!a.x509_ || !b.x509_) return a.x509_ == b.x509_;
  return X509_cmp(a.x509_.get(), b.x509_.get()) == 0;
}

std::string MarshalText(const Certificate& c) { return c.Pem(); }

Status UnmarshalText(Certificate& c, std::string_view text) {
  auto block = DecodePem(text);
  if (!block || block->type != "CERTIFICATE") {
    return Fail(Error::New("x509: no PEM certificate block found"));
  }
  auto parsed = Certificate::FromDer(block->bytes);
  if (!parsed) return Fail(parsed.error());
  c = std::move(*parsed);
  return {};
}

Result<PrivateKey> ParsePkcs1PrivateKey(std::string_view der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) {
    return Fail(Error::New("x509: private key too large"));
  }
  // A PKCS#8 structure is refused with a reason of its own.
  const auto* p8_in = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p8_in, static_cast<long>(der.size())));
  ERR_clear_error();
  if (p8) {
    return Fail(Error::New(
        "x509: failed to parse private key (a PKCS#8 key; only PKCS#1 RSA keys are accepted)"));
  }
  // Read with the RSA key's own DER reader, which OpenSSL 3.0 marks deprecated in favour of its
  // decoder framework; that framework searches its whole registry under its locks for every key.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  RSA* rsa = d2i_RSAPrivateKey(nullptr, &data, static_cast<long>(der.size()));
  ERR_clear_error();
  PrivateKey owned(EVP_PKEY_new());
  if (rsa == nullptr || !owned || EVP_PKEY_assign(owned.get(), EVP_PKEY_RSA, rsa) != 1) {
    RSA_free(rsa);
    return Fail(Error::New("x509: failed to parse PKCS#1 RSA private key"));
  }
#pragma GCC diagnostic pop
  if (data != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail(Error::New("x509: failed to parse PKCS#1 RSA private key"));
  }
  return owned;
}

}  // namespace varnhold::vaultapp
