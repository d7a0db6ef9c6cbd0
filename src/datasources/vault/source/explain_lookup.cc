// The lookup of an explain query: GetCreateMinion's reads without its writes.
#include "datasources/vault/source/client.h"
#include "datasources/vault/source/minion.h"
#include "datasources/vault/source/path_names.h"
#include "vaultapp/errors.h"

namespace varnhold::vault {

MinionResult Client::ExplainMinion(std::string_view id) {
  // An invalid name or an engine that is not set up is rejected before Vault is read at all.
  if (auto st = CheckPathName("minion ID", id); !st) return {nullptr, st.error()};
  if (!engine()) return {nullptr, vaultapp::ErrNotSetup};
  const vaultapp::RealmResult realm = GetRealmFromFqdn(id);
  if (realm.err) return {nullptr, realm.err};
  auto secret = engine()->Get(MinionPath(realm.realm, id));
  if (!secret) {
    if (!vaultapp::isNotFoundErr(secret.error())) return {nullptr, secret.error()};
    // A secret that is not found is not an error here: the check runs on an empty secret, as a
    // creation would.
    secret = vaultapp::KvSecret{};  // what a creation would start from
  }
  auto minion = std::make_shared<LiveMinion>(std::string(id), *this, realm.realm, engine(),
                                             std::move(*secret));
  // The minion is marked before SanityCheck runs, so the check itself does not write.
  minion->SetNoWrite();
  Error checked;
  if (auto st = minion->SanityCheck(); !st) checked = st.error();
  // A failed check comes back with the minion rather than instead of it, so the caller sees both.
  return {std::move(minion), checked};
}

}  // namespace varnhold::vault
