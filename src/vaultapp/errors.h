// The error values of the Vault application client. Each is created once, before main runs, and
// is recognised by identity (`err == vaultapp::ErrNoSecret`, or `Is(err, ...)` through
// wrapping), never by its text.
//
// Thread-safety: immutable after static initialisation.
#pragma once

#include "platform/error.h"

namespace varnhold::vaultapp {

extern const Error ErrInvalidExpiry;  // "missing expiry from token info"
extern const Error ErrInvalidTtl;     // "missing TTL from token info"
extern const Error ErrNilVals;        // "a nil RecursedSecret pointer was passed"
extern const Error ErrNoCert;
extern const Error ErrNoCertData;
extern const Error ErrNoCreds;  // "could not fetch token from supplied AppRole details"
extern const Error ErrNoInit;   // "specified Vault is not initialized"
extern const Error ErrNoIssuers;
extern const Error ErrNoIssuersData;
extern const Error ErrNoKey;
extern const Error ErrNoPath;  // "specified path does not exist"
extern const Error ErrNoPem;
extern const Error ErrNoRealms;
extern const Error ErrNoRoot;
extern const Error ErrNoSecret;  // "no secret was found at the specified mount/path"
extern const Error ErrSealed;    // "specified Vault is sealed"

// An operation that needs a completed Setup (its API handle or its queues) ran before one.
extern const Error ErrNotSetup;  // "the Vault client has not been set up"
// A path segment "." or ".." (or a control character) in a Vault path taken from data: it
// would address another path than the one named.
extern const Error ErrBadPath;  // "invalid Vault path"
// The key/value store answered a read with no secret: the text the not-found patterns match.
// Reads wrap it as "secret not found: at <mount>/data/<path>".
extern const Error ErrSecretNotFound;  // "secret not found"
// Vault refused the AppRole credentials (400 or 403 on the login itself), as opposed to a login
// that did not reach Vault or found it sealed. Login errors wrap it (or their own cause) in a
// text beginning "Vault AppRole login failed: ".
extern const Error ErrLoginRefused;  // "Vault refused the AppRole credentials"

}  // namespace varnhold::vaultapp
