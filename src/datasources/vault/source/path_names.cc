/*
 * Validates names before they become Vault path segments, and builds a minion's secret path. Error
 * texts quote the name through Printable, so a control byte such as a newline appears as \x0a.
 */
#include "datasources/vault/source/path_names.h"

#include <fmt/format.h>

#include <string>

#include "platform/strings.h"

namespace varnhold::vault {
namespace {

// Bytes 0x00 to 0x1f and DEL count; bytes of 0x80 and above pass.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The name as it may appear in an error text: control characters shown as \xNN.
std::string Printable(std::string_view name) {
  std::string out;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsControl(c)) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

Status CheckPathName(std::string_view field, std::string_view name) {
  auto bad = [&](std::string_view why) {
    return Fail(Error::New(
        fmt::format("invalid {} \"{}\" for a Vault path: {}", field, Printable(name), why)));
  };
  // This check runs first, so "  " fails as empty; inner blanks, as in "a b", pass.
  if (platform::TrimSpace(name).empty()) return bad("empty");
  if (name == "." || name == "..") return bad("a relative path element");
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
      return bad(fmt::format("holds '{}'", ch));
    }
    if (IsControl(c)) return bad("holds a control character");
  }
  return {};
}

// Joins realm and id as given, without calling CheckPathName.
std::string MinionPath(std::string_view realm, std::string_view id) {
  return fmt::format("minion/{}/{}", realm, id);
}

}  // namespace varnhold::vault
