#include "platform/base64.h"

#include <gtest/gtest.h>

namespace varnhold::platform {
namespace {

TEST(Base64Test, StandardAlphabetWithPadding) {
  const struct {
    std::string in, out;
  } cases[] = {
      // RFC 4648 test vectors.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // High bytes use "+" and "/", and a NUL byte is an ordinary byte.
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace varnhold::platform
