// The shared error values of the whole system. Each is created once, before main runs, and is
// recognised by identity (`err == errs::ErrBadCksum`, or `Is(err, errs::ErrBadCksum)` through
// wrapping), never by its text. Functions return these handles unchanged, never a copy.
//
// To add a value: declare it here and define it in errs.cc with `Error::New("text")`.
//
// Thread-safety: the values are immutable after static initialisation; read them from anywhere.
#pragma once

#include "platform/error.h"

namespace varnhold::errs {

extern const Error ErrApiNoSuccess;
extern const Error ErrBadCksum;
extern const Error ErrBadSocketHdr;
extern const Error ErrCustomUnmarshal;
extern const Error ErrInvalidKey;
extern const Error ErrInvalidLicenseTime;
extern const Error ErrInvalidPwSpec;
extern const Error ErrInvalidNetBoxValue;
extern const Error ErrInvalidProto;
extern const Error ErrInvalidRealm;
extern const Error ErrMissingCert;
extern const Error ErrMissingKey;
extern const Error ErrMissingMinion;
extern const Error ErrNilRosterMinionApply;
extern const Error ErrNoMinion;
extern const Error ErrNoPkiRealm;
extern const Error ErrNoPkiRole;
extern const Error ErrNoVault;
// The server has no Vault session yet (Vault was down, sealed or refused the login); lookups
// answer it, wrapped with the cause, until the login in the background succeeds.
extern const Error ErrVaultUnavailable;

// End of input, for the decoders.
extern const Error ErrEOF;

// A socket message announces more bytes or entries than its input holds (beyond a small
// zero-filled slack), or a message to encode does not fit the 32-bit length fields.
extern const Error ErrMsgTooLarge;

}  // namespace varnhold::errs
