/*
 * Compiles a search method name and pattern once into a shared, immutable Impl, then tests minion
 * IDs against it. Compile fills exactly one kind of state: the literal string, the compiled Glob
 * or the RE2 object, and returns an error for a bad pattern or an unknown method. Copies of a
 * Matcher share that Impl through a shared_ptr to const. MatchIDs compiles once and keeps the IDs
 * that match, in their input order.
 */
#include "idmatch/match.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <optional>
#include <utility>

#include "idmatch/glob.h"

namespace varnhold::idmatch {

struct Matcher::Impl {
  std::string literal;
  std::optional<Glob> glob;
  std::unique_ptr<const RE2> regex;
};

Result<Matcher> Matcher::Compile(std::string_view method, std::string_view pattern) {
  auto impl = std::make_shared<Impl>();
  if (method == "literal") {
    impl->literal = std::string(pattern);
  } else if (method == "glob") {
    auto glob = Glob::Compile(pattern);
    if (!glob) return Fail(glob.error());
    impl->glob = std::move(*glob);
  } else if (method == "regex") {
    RE2::Options opts;
    opts.set_log_errors(false);
    // max_mem is in bytes, so 8 << 20 gives RE2 an 8 MiB budget.
    opts.set_max_mem(8 << 20);  // a hostile pattern fails to compile instead of eating memory
    impl->regex =
        std::make_unique<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    if (!impl->regex->ok()) {
      return Fail(Error::New("invalid regular expression: " + impl->regex->error()));
    }
  } else {
    return Fail(Error::New(fmt::format("unknown search method \"{}\"", method)));
  }
  return Matcher(std::move(impl));
}

bool Matcher::Match(std::string_view id) const {
  // The glob and regex are checked first because literal stays empty when either is set. With
  // neither set the pattern was literal, so an empty literal pattern matches only an empty ID.
  if (impl_->glob) return impl_->glob->Match(id);
  if (impl_->regex) return RE2::PartialMatch(re2::StringPiece(id.data(), id.size()), *impl_->regex);
  return id == impl_->literal;
}

Result<std::vector<std::string>> MatchIDs(const std::vector<std::string>& ids,
                                          std::string_view method, std::string_view pattern) {
  auto matcher = Matcher::Compile(method, pattern);
  if (!matcher) return Fail(matcher.error());
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (matcher->Match(id)) out.push_back(id);
  }
  return out;
}

}  // namespace varnhold::idmatch
