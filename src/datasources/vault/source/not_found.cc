/*
 * Classifies Vault errors: IsNotFound uses vaultapp's not-found test. IsCasConflict accepts only a
 * vaultapp::ResponseError with status 400 whose error texts mention check-and-set.
 */
#include "datasources/vault/source/not_found.h"

#include <string>

#include "vaultapp/api.h"
#include "vaultapp/client.h"

namespace varnhold::vault {

bool IsNotFound(const Error& err) { return vaultapp::isNotFoundErr(err); }

bool IsCasConflict(const Error& err) {
  const auto* resp = As<vaultapp::ResponseError>(err);
  if (resp == nullptr || resp->status() != 400) return false;
  for (const auto& text : resp->errors()) {
    if (text.find("check-and-set") != std::string::npos) return true;
  }
  return false;
}

}  // namespace varnhold::vault
