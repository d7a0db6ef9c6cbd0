// auth/token/*-self: the client's own token.
#include "codec/json.h"
#include "vaultapp/api.h"
#include "vaultapp/api_internal.h"

namespace varnhold::vaultapp {

Result<std::optional<Secret>> Api::LookupSelf() const {
  http::Request req;
  req.method = http::Method::kGet;
  req.path = "v1/auth/token/lookup-self";
  auto resp = Send(std::move(req));
  if (!resp) return Fail(resp.error());
  // An empty body gives no record rather than an error (ParseSecret).
  return ParseSecret(*resp);
}

// The increment is sent as a JSON integer of seconds in the request body.
Result<std::optional<Secret>> Api::RenewSelf(std::int64_t increment_seconds) const {
  codec::Object body;
  body.Set("increment", codec::Value::Int(increment_seconds));
  http::Request req;
  req.method = http::Method::kPost;
  req.path = "v1/auth/token/renew-self";
  req.body = codec::ToJson(body, false);
  auto resp = Send(std::move(req));
  if (!resp) return Fail(resp.error());
  return ParseSecret(*resp);
}

// Revokes whichever token the handle holds at the moment of the call.
Status Api::RevokeSelf() const { return RevokeSelf(Token()); }

Status Api::RevokeSelf(const std::string& token) const {
  http::Request req;
  req.method = http::Method::kPost;
  req.path = "v1/auth/token/revoke-self";
  // SendAs names the token explicitly, so RevokeReplaced can revoke a token already replaced on
  // the handle. Only the request's success counts; the answer's body is ignored.
  auto resp = SendAs(token, std::move(req), {});
  if (!resp) return Fail(resp.error());
  return {};
}

}  // namespace varnhold::vaultapp
