#include "idmatch/glob.h"

#include <fnmatch.h>

#include <utility>

namespace varnhold::idmatch {
namespace {

// The index just past the class that starts at `open` ("["), or npos when it never closes.
std::size_t ClassEnd(std::string_view p, std::size_t open) {
  std::size_t i = open + 1;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a leading "]" is a member
  for (; i < p.size(); ++i) {
    if (p[i] == ']') return i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

Result<Glob> Glob::Compile(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\0') return Fail(Error::New("syntax error in pattern: NUL character"));
    if (c == '\\') {
      if (i + 1 == pattern.size()) return Fail(Error::New("syntax error in pattern: trailing \\"));
      ++i;
    } else if (c == '[') {
      const std::size_t end = ClassEnd(pattern, i);
      if (end == std::string_view::npos) {
        return Fail(Error::New("syntax error in pattern: unterminated ["));
      }
      i = end - 1;
    }
  }
  return Glob(std::string(pattern));
}

bool Glob::Match(std::string_view name) const {
  if (name.find('\0') != std::string_view::npos) return false;
  // No FNM_PATHNAME and no FNM_PERIOD: "*" and "?" cross dots and every other character.
  return ::fnmatch(pattern_.c_str(), std::string(name).c_str(), 0) == 0;
}

}  // namespace varnhold::idmatch
