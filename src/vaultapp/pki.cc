// GetCerts: a certificate and its chain from a PKI mount.
#include <fmt/format.h>

#include "vaultapp/crypto.h"
#include "vaultapp/state.h"

namespace varnhold::vaultapp {
namespace {

// The PEM text under the record's "certificate" key. Returns nullptr when the read found no
// record, the key is absent, or its value is not a string. The pointer aims into the record, so it
// stays valid only while that record lives.
const std::string* CertificateText(const std::optional<Secret>& record) {
  if (!record) return nullptr;
  const codec::Value* v = record->Data.Find("certificate");
  return v && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

// Reads the leaf at <mount>/cert/<serial>, then the chain at <mount>/cert/ca_chain, and builds a
// Cert from the two. The leaf must parse fully before the chain is fetched, and most failures are
// logged with the serial and mount before they are returned.
Result<vaultapp::Cert> Client::GetCerts(std::string_view serial,
                                        std::string_view pkiMountPoint) const {
  auto handler = api();
  if (!handler) return Fail(handler.error());
  auto leaf_record = (*handler)->Read(fmt::format("{}/cert/{}", pkiMountPoint, serial));
  if (!leaf_record) {
    // A not-found read becomes ErrNoCert; any other read error, such as a transport or permission
    // failure, passes through unchanged.
    Error err = isNotFoundErr(leaf_record.error()) ? ErrNoCert : leaf_record.error();
    log().Err(
        "vaultapp.Client.GetCerts: Encountered error when looking up certificate '{}' at "
        "'{}': {}",
        serial, pkiMountPoint, err.Text());
    return Fail(err);
  }
  // A read that succeeds but returns no record at all is treated like a missing certificate.
  if (!*leaf_record) return Fail(ErrNoCert);
  const std::string* leaf_text = CertificateText(*leaf_record);
  if (leaf_text == nullptr) {
    log().Err(
        "vaultapp.Client.GetCerts: Encountered error when looking up certificate '{}' at "
        "'{}': {}",
        serial, pkiMountPoint, ErrNoCertData.Text());
    return Fail(ErrNoCertData);
  }
  // DecodePem takes the first well-formed block, whatever its type. Bytes that are not a
  // certificate are rejected by FromDer instead.
  auto leaf_block = DecodePem(*leaf_text);
  if (!leaf_block) {
    log().Err(
        "vaultapp.Client.GetCerts: Encountered error when decoding PEM for certificate '{}' "
        "at '{}': {}",
        serial, pkiMountPoint, ErrNoPem.Text());
    return Fail(ErrNoPem);
  }
  auto leaf = Certificate::FromDer(leaf_block->bytes);
  if (!leaf) {
    log().Err(
        "vaultapp.Client.GetCerts: Encountered error when parsing certificate '{}' at "
        "'{}': {}",
        serial, pkiMountPoint, leaf.error().Text());
    return Fail(leaf.error());
  }

  auto chain_record = (*handler)->Read(fmt::format("{}/cert/ca_chain", pkiMountPoint));
  if (!chain_record) {
    Error err = isNotFoundErr(chain_record.error()) ? ErrNoIssuers : chain_record.error();
    log().Err(
        "vaultapp.Client.GetCerts: Encountered error when fetching ca_chain for '{}' at "
        "'{}': {}",
        serial, pkiMountPoint, err.Text());
    return Fail(err);
  }
  if (!*chain_record) return Fail(ErrNoIssuers);
  const std::string* chain_text = CertificateText(*chain_record);
  if (chain_text == nullptr) {
    log().Err(
        "vaultapp.Client.GetCerts: Encountered error when fetching ca_chain for '{}' at "
        "'{}': {}",
        serial, pkiMountPoint, ErrNoIssuersData.Text());
    return Fail(ErrNoIssuersData);
  }
  // The last piece is the root and the pieces before it are intermediates, kept in listed order.
  // For example, pieces [A, B, R] give Issuers [A, B] and Root R.
  std::vector<std::string_view> pieces = SplitPemChain(*chain_text);

  vaultapp::Cert out;
  out.Cert = std::move(*leaf);
  // An empty or blank chain leaves no pieces, so it fails as ErrNoRoot without indexing an empty
  // vector.
  auto root_block = pieces.empty() ? std::nullopt : DecodePem(pieces.back());
  if (!root_block) {
    log().Err(
        "vaultapp.Client.GetCerts: Encountered error when parsing root for '{}' at '{}': "
        "{}",
        serial, pkiMountPoint, ErrNoRoot.Text());
    return Fail(ErrNoRoot);
  }
  auto root = Certificate::FromDer(root_block->bytes);
  if (!root) return Fail(root.error());
  out.Root = std::move(*root);
  // The loop stops before the last piece, which is the root. Any intermediate that fails to decode
  // or parse fails the whole call with ErrNoIssuers.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    auto block = DecodePem(pieces[i]);
    if (!block) {
      log().Err(
          "vaultapp.Client.GetCerts: Encountered error when decoding PEM for intermediate "
          "#{} for '{}' at '{}': {}",
          i + 1, serial, pkiMountPoint, ErrNoIssuers.Text());
      return Fail(ErrNoIssuers);
    }
    auto issuer = Certificate::FromDer(block->bytes);
    if (!issuer) {
      log().Err(
          "vaultapp.Client.GetCerts: Encountered error when parsing intermediate #{} for "
          "'{}' at '{}': {}",
          i + 1, serial, pkiMountPoint, ErrNoIssuers.Text());
      return Fail(ErrNoIssuers);
    }
    out.Issuers.push_back(std::move(*issuer));
  }
  // The derived chains hold independent copies. TrustChain is intermediates then root,
  // ValidateChain is leaf then intermediates, and FullChain is leaf, intermediates and root; with
  // [A, B, R], FullChain is [leaf, A, B, R].
  out.TrustChain = out.Issuers;
  out.TrustChain.push_back(out.Root);
  out.ValidateChain.push_back(out.Cert);
  out.ValidateChain.insert(out.ValidateChain.end(), out.Issuers.begin(), out.Issuers.end());
  out.FullChain = out.ValidateChain;
  out.FullChain.push_back(out.Root);
  return out;
}

}  // namespace varnhold::vaultapp
