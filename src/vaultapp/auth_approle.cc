// auth/<mount>/login: the AppRole login.
#include "codec/json.h"
#include "vaultapp/api.h"
#include "vaultapp/api_internal.h"

namespace varnhold::vaultapp {

// Fails with an error that names the missing ID when the role ID or secret ID is empty. An empty
// mount becomes "approle", so callers may pass "" for the default.
Result<AppRoleAuth> NewAppRoleAuth(std::string role_id, std::string secret_id, std::string mount) {
  if (role_id.empty()) return Fail(Error::New("no role ID provided for the AppRole login"));
  if (secret_id.empty()) return Fail(Error::New("no secret ID provided for the AppRole login"));
  if (mount.empty()) mount = "approle";
  return AppRoleAuth{std::move(role_id), std::move(secret_id), std::move(mount)};
}

Result<std::optional<Secret>> Api::Login(const AppRoleAuth& method) {
  // An escape failure is returned as it is, before any request is made.
  auto mount = EscapePath(method.MountPath);
  if (!mount) return Fail(mount.error());
  codec::Object body;
  body.Set("role_id", method.RoleID);
  body.Set("secret_id", method.SecretID);
  http::Request req;
  req.method = http::Method::kPost;
  req.path = "v1/auth/" + *mount + "/login";
  req.body = codec::ToJson(body, false);
  auto resp = Send(std::move(req));
  if (!resp) return Fail(resp.error());
  auto secret = ParseSecret(*resp);
  if (!secret) return Fail(secret.error());
  // A body with no record, no auth block or an empty client token gives an empty optional, not an
  // error, and the handle keeps its old token.
  if (!*secret || !(*secret)->Auth || (*secret)->Auth->ClientToken.empty()) {
    return std::optional<Secret>();
  }
  // This is the only place the handle's token changes; authLocked compares Token() before and
  // after to decide whether to revoke the replaced one.
  SetToken((*secret)->Auth->ClientToken);
  return secret;
}

}  // namespace varnhold::vaultapp
