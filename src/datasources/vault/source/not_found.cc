#include "datasources/vault/source/not_found.h"

#include <re2/re2.h>

#include <string>

#include "vaultapp/api.h"

namespace varnhold::vault {
namespace {

const RE2& NoPathErrPrefix() {
  static const RE2 re(R"((no\s+secret\s+found\s+at|secret\s+not\s+found:))");
  return re;
}

}  // namespace

bool IsNotFound(const Error& err) {
  if (!err) return false;
  return RE2::PartialMatch(err.Text(), NoPathErrPrefix());
}

bool IsCasConflict(const Error& err) {
  const auto* resp = As<vaultapp::ResponseError>(err);
  if (resp == nullptr || resp->status() != 400) return false;
  for (const auto& text : resp->errors()) {
    if (text.find("check-and-set") != std::string::npos) return true;
  }
  return false;
}

}  // namespace varnhold::vault
