// sys/*: the init and seal status, which Vault answers without a token and while sealed.
#include "codec/value.h"
#include "vaultapp/api.h"
#include "vaultapp/api_internal.h"

namespace varnhold::vaultapp {
namespace {

// Sends GET to `path` and returns the named boolean field of the JSON answer; a send or parse
// error is passed on unchanged.
Result<bool> StatusFlag(const Api& api, const char* path, std::string_view flag) {
  http::Request req;
  req.method = http::Method::kGet;
  req.path = path;
  auto resp = api.Send(std::move(req));
  if (!resp) return Fail(resp.error());
  auto body = AnswerJson(*resp);
  if (!body) return Fail(body.error());
  const codec::Value* v = body->Find(flag);
  // A missing field, or one that holds a null, number or string, fails with the request's URL
  // rather than reading as false.
  if (v == nullptr || !v->is_bool()) {
    return Fail(Error::New("vault: the answer of GET " + resp->url + " has no boolean \"" +
                           std::string(flag) + "\""));
  }
  return v->as_bool();
}

}  // namespace

// InitStatus and SealStatus differ only in the path and the field that they hand to StatusFlag.
Result<bool> Api::InitStatus() const { return StatusFlag(*this, "v1/sys/init", "initialized"); }

Result<bool> Api::SealStatus() const { return StatusFlag(*this, "v1/sys/seal-status", "sealed"); }

}  // namespace varnhold::vaultapp
