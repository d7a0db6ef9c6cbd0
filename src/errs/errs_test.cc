/*
 * Checks that each shared error value carries its exact text, that no two values compare equal,
 * and that identity, not text, decides equality, even through a wrap.
 */
#include "errs/errs.h"

#include <gtest/gtest.h>

namespace varnhold::errs {
namespace {

TEST(ErrsTest, TextsAreExactAndValuesAreDistinct) {
  const struct {
    // A reference, so each case compares the defined object itself rather than a copy of it.
    const Error& err;
    const char* text;
  } cases[] = {
      {ErrApiNoSuccess, "an API call returned a non-successful result"},
      {ErrBadCksum, "checksums do not match"},
      {ErrBadSocketHdr, "a header mismatch occurred"},
      {ErrCustomUnmarshal, "an error occurred during custom unmarshaling"},
      {ErrInvalidKey, "invalid/empty key format"},
      {ErrInvalidLicenseTime, "invalid license time format"},
      {ErrInvalidPwSpec, "invalid password spec"},
      {ErrInvalidNetBoxValue,
       "a value was retrieved from NetBox custom fields but are unable to be applied"},
      {ErrInvalidProto, "invalid connection protocol"},
      {ErrInvalidRealm, "derived an invalid realm"},
      {ErrMissingCert, "some fields were missing when fetching a certificate"},
      {ErrMissingKey, "some fields were missing when fetching a private key"},
      {ErrMissingMinion, "unable to find minion"},
      {ErrNilRosterMinionApply, "unable to apply custom fields to a nil datasources.RosterMinion"},
      {ErrNoMinion, "no minion(s) matched the search parameters"},
      {ErrNoPkiRealm, "could not find matching Vault PKI realm/mount"},
      {ErrNoPkiRole, "could not find matching Vault PKI role"},
      {ErrNoVault, "no minion(s) matched the expected path for Vault"},
      {ErrVaultUnavailable, "Vault unavailable"},
      {ErrEOF, "EOF"},
      {ErrMsgTooLarge, "the message is truncated or too large"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].err.Text(), cases[i].text);
    // Compares each case only with those before it, so every pair is checked once: 21 cases give
    // 210 comparisons, and a failure names the later case's text.
    for (std::size_t j = 0; j < i; ++j) EXPECT_FALSE(cases[i].err == cases[j].err) << cases[i].text;
  }
  // Identity, not text: a new error with the same text is a different value, and wrapping keeps
  // the identity findable.
  EXPECT_FALSE(Error::New("checksums do not match") == ErrBadCksum);
  // The wrapping text even repeats the cause's text, yet `Is` succeeds only because the wrap keeps
  // `ErrBadCksum`'s identity.
  EXPECT_TRUE(
      Is(Error::Wrap(ErrBadCksum, "reading response: checksums do not match"), ErrBadCksum));
}

}  // namespace
}  // namespace varnhold::errs
