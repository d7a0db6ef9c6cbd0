/*
 * Runs Excerpt over table cases. They cover escapes of controls, C1 characters and bytes outside
 * well-formed UTF-8, valid multi-byte text kept as it is, and where the character limit cuts and
 * adds "...".
 */
#include "platform/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace varnhold::platform {
namespace {

TEST(ExcerptTest, ShortPrintableOneLine) {
  const struct {
    std::string_view name, text;
    std::size_t max;
    std::string_view want;
  } cases[] = {
      {"plain text unchanged", R"({"detail": "Not found."})", 200, R"({"detail": "Not found."})"},
      {"empty", "", 200, ""},
      {"line breaks and tabs", "a\nb\r\tc", 200, R"(a\nb\r\tc)"},
      {"other controls, DEL, backslash", std::string_view("\0\x1b[2J\x7f\\", 7), 200,
       R"(\x00\x1b[2J\x7f\\)"},
      {"C1 control (NEL)", "a\xC2\x85z", 200, R"(a\u0085z)"},
      {"valid UTF-8 kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 200,
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"invalid UTF-8 bytes", "a\xFF\xC3(\xED\xA0\x80", 200, R"(a\xff\xc3(\xed\xa0\x80)"},
      {"cut after max characters", "abcdef", 4, "abcd..."},
      {"exactly max characters", "abcd", 4, "abcd"},
      {"multi-byte characters count once", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9..."},
      {"an escaped byte counts once", "\n\n\nx", 3, R"(\n\n\n...)"},
      {"a cut never splits a sequence", "ab\xE2\x82\xAC", 2, "ab..."},
  };
  // The limit counts characters, not bytes: an escaped byte or a whole multi-byte sequence counts
  // as one. A cut never splits a sequence, so "ab" followed by a three-byte sequence, with a limit
  // of 2, gives "ab...".
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Excerpt(k.text, k.max), k.want);
  }
}

}  // namespace
}  // namespace varnhold::platform
