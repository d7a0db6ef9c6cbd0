// Glob patterns for minion searches: "*" any run of characters (dots included: minion IDs have
// no separators here), "?" one character, "[...]" a class ("[!...]" or "[^...]" negated, "a-z"
// ranges), "\" takes the next character literally. A name matches when the whole name matches.
//
// Thread-safety: a compiled Glob is immutable; Match may run from several threads at once.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace varnhold::idmatch {

class Glob {
 public:
  // Fails on an unterminated class, a trailing "\" or a NUL character.
  static Result<Glob> Compile(std::string_view pattern);
  bool Match(std::string_view name) const;

 private:
  explicit Glob(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;
};

}  // namespace varnhold::idmatch
