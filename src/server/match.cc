#include "server/match.h"

#include <fnmatch.h>

#include <fmt/format.h>
#include <re2/re2.h>

namespace varnhold::server {

Result<std::vector<std::string>> MatchIDs(const std::vector<std::string>& ids,
                                          std::string_view method, std::string_view pattern) {
  std::vector<std::string> out;
  if (method == "literal") {
    for (const auto& id : ids) {
      if (id == pattern) out.push_back(id);
    }
    return out;
  }
  if (method == "glob") {
    if (pattern.find('\0') != std::string_view::npos) return out;  // no ID holds a NUL
    const std::string pat(pattern);
    for (const auto& id : ids) {
      // No FNM_PATHNAME / FNM_PERIOD: "*" crosses dots and every other character.
      if (::fnmatch(pat.c_str(), id.c_str(), 0) == 0) out.push_back(id);
    }
    return out;
  }
  if (method == "regex") {
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_max_mem(8 << 20);  // a hostile pattern fails to compile instead of eating memory
    RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
    if (!re.ok()) return Fail(Error::New(fmt::format("invalid regular expression: {}", re.error())));
    for (const auto& id : ids) {
      if (RE2::PartialMatch(id, re)) out.push_back(id);
    }
    return out;
  }
  return Fail(Error::New(fmt::format("unknown search method \"{}\"", method)));
}

}  // namespace varnhold::server
