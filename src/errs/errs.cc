/*
 * Defines the package's sentinel errors. Each is a namespace-scope constant, so callers can test a
 * returned error against one by equality, as the password-spec tests do with ErrInvalidPwSpec.
 */
#include "errs/errs.h"

namespace varnhold::errs {

const Error ErrApiNoSuccess = Error::New("an API call returned a non-successful result");
const Error ErrBadCksum = Error::New("checksums do not match");
const Error ErrBadSocketHdr = Error::New("a header mismatch occurred");
const Error ErrCustomUnmarshal = Error::New("an error occurred during custom unmarshaling");
const Error ErrInvalidKey = Error::New("invalid/empty key format");
const Error ErrInvalidLicenseTime = Error::New("invalid license time format");
// Returned by convertPwSpec when a letter that needs a value has none, or a count is negative;
// other number errors carry their own text.
const Error ErrInvalidPwSpec = Error::New("invalid password spec");
const Error ErrInvalidNetBoxValue =
    Error::New("a value was retrieved from NetBox custom fields but are unable to be applied");
const Error ErrInvalidProto = Error::New("invalid connection protocol");
const Error ErrInvalidRealm = Error::New("derived an invalid realm");
const Error ErrMissingCert = Error::New("some fields were missing when fetching a certificate");
const Error ErrMissingKey = Error::New("some fields were missing when fetching a private key");
const Error ErrMissingMinion = Error::New("unable to find minion");
const Error ErrNilRosterMinionApply =
    Error::New("unable to apply custom fields to a nil datasources.RosterMinion");
const Error ErrNoMinion = Error::New("no minion(s) matched the search parameters");
const Error ErrNoPkiRealm = Error::New("could not find matching Vault PKI realm/mount");
const Error ErrNoPkiRole = Error::New("could not find matching Vault PKI role");
const Error ErrNoVault = Error::New("no minion(s) matched the expected path for Vault");
const Error ErrVaultUnavailable = Error::New("Vault unavailable");

const Error ErrEOF = Error::New("EOF");
const Error ErrMsgTooLarge = Error::New("the message is truncated or too large");

}  // namespace varnhold::errs
