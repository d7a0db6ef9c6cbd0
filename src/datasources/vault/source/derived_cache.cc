/*
 * Computes the digest that DerivedCache stores beside each value. One SHA-256 context takes, for
 * each part in order, its 8-byte length and then its bytes. Once any library call fails,
 * short-circuiting skips the remaining calls and the result is none.
 */
#include "datasources/vault/source/derived_cache.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

namespace varnhold::vault {
namespace {

// Fetched once: an implicit fetch (EVP_sha256()) takes the library's locks at every digest.
const EVP_MD* Sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::optional<InputDigest> DigestOfInputs(const std::vector<std::string_view>& parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const EVP_MD* md = Sha256();
  InputDigest out{};
  unsigned int len = 0;
  bool ok = ctx && md != nullptr && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1;
  for (std::string_view part : parts) {
    unsigned char size[8];
    std::uint64_t n = part.size();
    // Most significant byte first: a part of 300 bytes is prefixed by 00 00 00 00 00 00 01 2C.
    for (int i = 7; i >= 0; --i, n >>= 8) size[i] = static_cast<unsigned char>(n & 0xff);
    ok = ok && EVP_DigestUpdate(ctx.get(), size, sizeof(size)) == 1 &&
         EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  }
  // A digest whose length differs from the 32-byte array also counts as a failure.
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace varnhold::vault
