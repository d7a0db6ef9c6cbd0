#include "datasources/vault/records.h"

#include "codec/json_reader.h"
#include "codec/json_writer.h"

namespace varnhold::vault {
namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

void EncodeJson(const SaltPrivateKey& v, codec::JsonWriter& w) { w.String(v.Text); }

Status DecodeJson(SaltPrivateKey& v, codec::Value& in) {
  if (in.is_null()) return {};
  if (!in.is_string()) return Fail(codec::json_detail::WrongKind("string", in));
  v.Text = std::string(TrimSpace(in.as_string()));
  return {};
}

std::string MarshalText(const SaltPrivateKey& v) { return v.Text; }

Status UnmarshalText(SaltPrivateKey& v, std::string_view text) {
  v.Text = std::string(text);
  return {};
}

}  // namespace varnhold::vault
