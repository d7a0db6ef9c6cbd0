// The error values of the Vault application client. Each is created once, before main runs, and
// is recognised by identity (`err == vaultapp::ErrNoSecret`, or `Is(err, ...)` through
// wrapping), never by its text.
//
// Thread-safety: immutable after static initialisation.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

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
// Vault refused the AppRole credentials (400 or 403 on the login itself), as opposed to a login
// that did not reach Vault or found it sealed. Login errors wrap it (or their own cause) in a
// text beginning "Vault AppRole login failed: ".
extern const Error ErrLoginRefused;  // "Vault refused the AppRole credentials"

// The key/value store holds no live secret at a path: it never existed, or its latest version
// was deleted or destroyed. The key/value handle's reads fail with it ("secret not found: at
// <mount>/data/<path>").
class SecretNotFound final : public ErrorImpl {
 public:
  SecretNotFound(std::string path, std::int64_t current_version)
      : path_(std::move(path)), current_version_(current_version) {}
  std::string Text() const override { return "secret not found: at " + path_; }
  // The latest version when it was deleted or destroyed; 0 when the secret never existed (or
  // all of it was removed). A check-and-set write that makes the secret again names it.
  std::int64_t currentVersion() const { return current_version_; }

 private:
  std::string path_;
  std::int64_t current_version_;
};

// The one test for "does not exist": a SecretNotFound, or ErrNoSecret and ErrNoPath (which the
// client's GetSecret and List answer for it), found through wrapping; never by an error's text,
// so that a failure whose text merely reads like it never leads to a new secret.
bool isNotFoundErr(const Error& err);
// The version a check-and-set write must name to make a secret that a read did not find: the
// deleted latest version, else 0 ("create only").
std::int64_t CasToRecreate(const Error& notFound);
// A key/value write with check-and-set refused because the secret exists (cas 0) or changed
// since the version named.
bool IsCasConflict(const Error& err);
// Whether a failed write may have been carried out all the same: no answer came (a time-out, a
// reset), or a server error (5xx) came, possibly from a proxy after Vault wrote. Vault checks
// before it writes, so any other refusal means nothing was written.
bool MayHaveWritten(const Error& err);

}  // namespace varnhold::vaultapp
