// Minion-ID matching for roster searches, the same for every minion source:
//   "literal"  the ID itself;
//   "glob"     the whole ID against a glob pattern (glob.h: "*" crosses dots);
//   "regex"    RE2 syntax, unanchored: it matches anywhere in the ID unless the pattern anchors
//              itself.
// A pattern that is not valid for its method (an unterminated "[", a trailing "\", a NUL, a
// regular expression that does not compile) is an error, never an empty roster, so a mistyped
// search is told apart from one that matches nothing. An unknown method is an error too.
//
// Matching runs only against the IDs a source lists, so a pattern never names a file.
//
// Thread-safety: a compiled Matcher is immutable; Match may run from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace varnhold::idmatch {

class Matcher {
 public:
  static Result<Matcher> Compile(std::string_view method, std::string_view pattern);
  bool Match(std::string_view id) const;

  struct Impl;

 private:
  explicit Matcher(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The IDs of `ids` (kept in their order) that `pattern` matches by `method`.
Result<std::vector<std::string>> MatchIDs(const std::vector<std::string>& ids,
                                          std::string_view method, std::string_view pattern);

}  // namespace varnhold::idmatch
