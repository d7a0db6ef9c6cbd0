// How the Vault source classifies errors of Vault.
//
// The one test every part of the Vault source uses to tell "the secret does not exist" from a
// failure: an error whose text contains a match of
//   (no\s+secret\s+found\s+at|secret\s+not\s+found:)
// The key/value read reports an absent secret as "secret not found: at <path>".
//
// Thread-safety: the pattern is compiled once and only read afterwards.
#pragma once

#include "platform/error.h"

namespace varnhold::vault {

bool IsNotFound(const Error& err);

// A key/value write with check-and-set refused because the secret exists (cas 0) or changed
// since it was read.
bool IsCasConflict(const Error& err);

}  // namespace varnhold::vault
