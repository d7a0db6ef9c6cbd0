// How the Vault source classifies errors of Vault.
//
// The one test every part of the Vault source uses to tell "the secret does not exist" from a
// failure: vaultapp's not-found test (the error text begins with "secret not found" or "no secret
// found at"), anchored so that a failure whose text merely mentions such a phrase (a message from
// Vault, a wrapped error) never passes for an absent secret and leads to a new one.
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
