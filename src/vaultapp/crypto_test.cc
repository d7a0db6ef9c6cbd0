/*
 * Table-driven tests of which PEM block DecodePem picks and of how the DER parsers, UnmarshalText
 * and MarshalText behave on malformed input. Each PEM case carries a name, which is streamed into
 * every expectation so that a failure reports which input broke.
 */
#include "vaultapp/crypto.h"

#include <gtest/gtest.h>

namespace varnhold::vaultapp {
namespace {

TEST(VaultappPemTest, FirstWellFormedBlock) {
  struct Case {
    const char* name;
    std::string text;
    const char* type;   // nullptr: no block
    std::string bytes;  // decoded
  };
  // A malformed block is skipped in favour of a later good one. A BEGIN marker that does not start
  // a line, an END type that differs, data after padding, or a base64 length that is not a
  // multiple of four all yield no block.
  const std::vector<Case> cases = {
      {"plain", "-----BEGIN X-----\nYWJj\n-----END X-----\n", "X", "abc"},
      {"text before, no final newline", "junk\n-----BEGIN X-----\nYWJj\n-----END X-----", "X",
       "abc"},
      {"wrapped lines and CRLF", "-----BEGIN X-----\r\nYW\r\nJj\r\n-----END X-----\r\n", "X",
       "abc"},
      {"headers skipped", "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\nYWJj\n-----END X-----\n",
       "X", "abc"},
      {"bad block skipped",
       "-----BEGIN X-----\n!!!\n-----END X-----\n-----BEGIN Y-----\nYQ==\n"
       "-----END Y-----\n",
       "Y", "a"},
      {"marker not at line start", "x-----BEGIN X-----\nYWJj\n-----END X-----\n", nullptr, ""},
      {"mismatched end", "-----BEGIN X-----\nYWJj\n-----END Y-----\n", nullptr, ""},
      {"data after padding", "-----BEGIN X-----\nYQ==YQ==\n-----END X-----\n", nullptr, ""},
      {"bad length", "-----BEGIN X-----\nYWJ\n-----END X-----\n", nullptr, ""},
      {"no end", "-----BEGIN X-----\nYWJj\n", nullptr, ""},
      {"empty", "", nullptr, ""},
  };
  for (const Case& c : cases) {
    auto block = DecodePem(c.text);
    // A case with no expected type only checks that nothing was found; the bytes field is ignored.
    if (c.type == nullptr) {
      EXPECT_FALSE(block) << c.name;
      continue;
    }
    // ASSERT ends the test on a missing block, so the dereferences below never touch an empty
    // optional.
    ASSERT_TRUE(block) << c.name;
    EXPECT_EQ(block->type, c.type) << c.name;
    EXPECT_EQ(block->bytes, c.bytes) << c.name;
  }
}

TEST(VaultappDerTest, GarbageIsAnErrorNotACrash) {
  // Every input must fail in both parsers, and it must fail by returning an error result rather
  // than by crashing.
  for (std::string der : {std::string(), std::string("\x30\x82\xff\xff", 4),
                          std::string("\x30\x03\x02\x01\x00", 5), std::string(1000, '\x30')}) {
    EXPECT_FALSE(Certificate::FromDer(der));
    EXPECT_FALSE(ParsePkcs1PrivateKey(der));
  }
  Certificate empty;
  // The block decodes, but its type is not CERTIFICATE, so UnmarshalText fails and leaves the
  // target empty. MarshalText then renders that empty certificate as an empty string.
  EXPECT_FALSE(UnmarshalText(empty, "-----BEGIN X-----\nYWJj\n-----END X-----\n"));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(MarshalText(empty), "");
}

}  // namespace
}  // namespace varnhold::vaultapp
