/*
 * Defines the Vault client's error values and the predicates that sort a failure into not-found,
 * check-and-set conflict, or possibly-written. isNotFoundErr and CasToRecreate go by error type
 * and identity through As/Is, so a wrapped error is classified the same as the bare one.
 * IsCasConflict, by contrast, reads the error strings that a 400 response carries.
 */
#include "vaultapp/errors.h"

#include "vaultapp/api.h"

namespace varnhold::vaultapp {

// Each value is its own object, created once at static initialisation and matched by identity.
const Error ErrInvalidExpiry = Error::New("missing expiry from token info");
const Error ErrInvalidTtl = Error::New("missing TTL from token info");
const Error ErrNilVals = Error::New("a nil RecursedSecret pointer was passed");
const Error ErrNoCert =
    Error::New("no certificate with specified serial was found at the specified PKI mount");
const Error ErrNoCertData = Error::New(
    "a certificate with specified serial was found at the specified PKI mount but no "
    "certificate contents were found");
const Error ErrNoCreds = Error::New("could not fetch token from supplied AppRole details");
const Error ErrNoInit = Error::New("specified Vault is not initialized");
const Error ErrNoIssuers = Error::New("no issuers/signers could be found for the certificate");
const Error ErrNoIssuersData =
    Error::New("an issuer was found at the specified PKI mount but no issuer contents were found");
const Error ErrNoKey = Error::New("no value was found at the specified mount/path/secret");
const Error ErrNoPath = Error::New("specified path does not exist");
const Error ErrNoPem = Error::New("value was found but does not appear to be PEM-encoded");
const Error ErrNoRealms = Error::New("unable to find realms in Vault at given mount/path");
const Error ErrNoRoot = Error::New("no root CA could be found for the certificate");
const Error ErrNoSecret = Error::New("no secret was found at the specified mount/path");
const Error ErrSealed = Error::New("specified Vault is sealed");

const Error ErrNotSetup = Error::New("the Vault client has not been set up");
const Error ErrBadPath = Error::New("invalid Vault path");
const Error ErrLoginRefused = Error::New("Vault refused the AppRole credentials");

bool isNotFoundErr(const Error& err) {
  // Any SecretNotFound matches whatever its version, so a deleted secret and one that never
  // existed both count as not found.
  return As<SecretNotFound>(err) != nullptr || Is(err, ErrNoSecret) || Is(err, ErrNoPath);
}

std::int64_t CasToRecreate(const Error& notFound) {
  const auto* nf = As<SecretNotFound>(notFound);
  // An error that is not a SecretNotFound (for example ErrNoPath) yields 0, so the recreating
  // write becomes create-only.
  return nf ? nf->currentVersion() : 0;
}

bool IsCasConflict(const Error& err) {
  const auto* resp = As<ResponseError>(err);
  // Only a 400 can be a check-and-set refusal. Other statuses, and errors that carry no response,
  // return false before any text is scanned.
  if (resp == nullptr || resp->status() != 400) return false;
  for (const auto& text : resp->errors()) {
    // A substring match in any one of the response's error strings is enough; the remaining
    // strings are not examined.
    if (text.find("check-and-set") != std::string::npos) return true;
  }
  return false;
}

bool MayHaveWritten(const Error& err) {
  const int status = ResponseStatus(err);
  // Status 0 stands for no answer at all. For example, 0 and 503 return true, while 403 or 404
  // return false.
  return status == 0 || status >= 500;
}

}  // namespace varnhold::vaultapp
