// Vault's answers as the Vault clients read them: the answer envelope (data, auth, lease,
// warnings), the key/value version 2 data and metadata, the token information the renewal reads,
// a PKI issue or sign answer (key, certificate, chain) and PEM certificate chains. Each must fail
// cleanly or give a value; nothing may crash, leak or hang.
// fuzz-args: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "datasources/vault/records.h"
#include "datasources/vault/source/crypto.h"
#include "vaultapp/api.h"
#include "vaultapp/api_internal.h"
#include "vaultapp/client.h"
#include "vaultapp/crypto.h"

namespace codec = varnhold::codec;
namespace vaultapp = varnhold::vaultapp;
namespace vault = varnhold::vault;

namespace {

std::optional<std::string> Text(const codec::Object& data, std::string_view key) {
  const codec::Value* v = data.Find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

void Chain(std::string_view text) {
  for (std::string_view piece : vaultapp::SplitPemChain(text)) {
    auto block = vaultapp::DecodePem(piece);
    if (block) (void)vaultapp::Certificate::FromDer(block->bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Chain(body);
  varnhold::http::Response resp;
  resp.status = 200;
  resp.url = "https://vault.example:8200/v1/salt/data/x";
  resp.body = std::string(body);
  auto secret = vaultapp::ParseSecret(resp);
  if (!secret || !*secret) return 0;
  const codec::Object& d = (*secret)->Data;

  (void)vaultapp::getExpires(*secret, 0.25);
  if (const codec::Value* kv = d.Find("metadata")) {
    vaultapp::KvVersionMetadata meta;
    codec::Value copy = *kv;
    (void)codec::DecodeJson(meta, copy);
  }
  vaultapp::KvVersionMetadata written;
  codec::Value whole(d);
  (void)codec::DecodeJson(written, whole);

  vault::Cert cert;
  cert.Key = Text(d, "private_key");
  cert.Cert = Text(d, "certificate");
  if (auto chain = Text(d, "ca_chain")) Chain(*chain);
  if (auto issuing = Text(d, "issuing_ca")) Chain(*issuing);
  vault::CertNative native;
  if (cert.Key) (void)vault::SetNativeKeys(&cert, native);
  if (cert.Cert) (void)vault::SetNativeCert(&cert, native, "");
  return 0;
}
