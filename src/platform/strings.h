// Small text helpers shared by the command line, the records, the service clients and the server.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace varnhold::platform {

// White space as C's isspace knows it in the "C" locale.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

// `s` without leading and trailing white space.
constexpr std::string_view TrimSpace(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// True when `s` is empty or white space only.
constexpr bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// `s` with ASCII upper-case letters lowered; other bytes (UTF-8 included) stay as they are, so
// the locale never decides.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A URL as a log entry or an error text may show it: without the user info (it may hold a
// password), the query (tokens travel there) and the fragment. Text that is not an absolute URL
// loses only its query and fragment.
inline std::string UrlForText(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority = scheme_end + 3;
  const auto at = url.find('@', authority);
  const auto slash = url.find('/', authority);
  if (at == std::string_view::npos || (slash != std::string_view::npos && at > slash)) {
    return std::string(url);
  }
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

}  // namespace varnhold::platform
