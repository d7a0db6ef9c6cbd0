/*
 * Tests ForLog over a table. A newline, carriage return, tab, NUL, ESC, DEL, backslash or invalid
 * byte comes out escaped, and valid UTF-8 comes out unchanged. 300 characters come out as 256 plus
 * "...".
 */
#include "server/log_text.h"

#include <gtest/gtest.h>

namespace varnhold::server {
namespace {

TEST(ForLogTest, ControlCharactersCannotStartALine) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"web01", "web01"},
      {"web01\n2026/01/01 00:00:00 ERROR forged", "web01\\n2026/01/01 00:00:00 ERROR forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[31m", "esc\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      {"back\\n", "back\\\\n"},
      {"h\xc3\xa9t\xc3\xa9", "h\xc3\xa9t\xc3\xa9"},  // UTF-8 passes unchanged
      {"bad\xff", "bad\\xff"},
      {std::string(300, 'x'), std::string(kMaxLoggedChars, 'x') + "..."},
  };
  // Each row compares the whole string, so any other change also fails.
  for (const auto& c : cases) EXPECT_EQ(ForLog(c.in), c.out);
}

}  // namespace
}  // namespace varnhold::server
