#include "datasources/vault/records.h"

#include "codec/json_reader.h"
#include "codec/json_writer.h"
#include "platform/strings.h"

namespace varnhold::vault {

void EncodeJson(const SaltPrivateKey& v, codec::JsonWriter& w) { w.String(v.Text); }

Status DecodeJson(SaltPrivateKey& v, codec::Value& in) {
  if (in.is_null()) return {};
  if (!in.is_string()) return Fail(codec::json_detail::WrongKind("string", in));
  v.Text = std::string(platform::TrimSpace(in.as_string()));
  return {};
}

std::string MarshalText(const SaltPrivateKey& v) { return v.Text; }

Status UnmarshalText(SaltPrivateKey& v, std::string_view text) {
  v.Text = std::string(text);
  return {};
}

}  // namespace varnhold::vault
