// The Vault HTTP API client this library reaches Vault through: a thin layer over http::Client
// that knows Vault's paths, its answer envelope and its token header, and no more. One file per
// Vault area implements it: api.cc (requests, the logical read/list/write), sys.cc (init and
// seal status), auth_approle.cc (AppRole login), auth_token.cc (lookup/renew/revoke of the own
// token), kv_v2.cc (the key/value version 2 handle).
//
// Paths given to Read, List and Write are relative to "/v1/" ("secret/data/x"); their segments
// are escaped one by one, empty segments are dropped, and a "." or ".." segment is refused with
// ErrBadPath (it would address another path once the transport normalises it).
//
// Status handling: 2xx is success; a 404 on Read and List means "nothing there" (no record, no
// error); every other status of 400 or above is a ResponseError naming the method, the URL
// (without query) and Vault's "errors" texts (joined with "; ", cut to a short printable
// excerpt as http::StatusError cuts a body). Tokens and request bodies never appear in errors.
// A 429 is retried after its Retry-After within the request's time-out (http::Client).
//
// Refused token: when Vault answers 403 to a request that carried a token, the hook set with
// OnTokenRefused may log in again; the request is then sent once more with the token current at
// that point. Vault checks the token before it acts, so a refused request changed nothing and
// sending it again is safe. Requests below "auth/" (login, the own token) never call the hook.
//
// Thread-safety: one Api serves many threads at once. The token is read and replaced under a
// lock: a request sends the token current when it starts. Requests in flight are bounded by
// ApiConfig::max_in_flight (the http client's limit).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/record.h"
#include "codec/value.h"
#include "http/client.h"
#include "platform/error.h"

namespace varnhold::vaultapp {

// The "auth" part of a login or renewal answer.
struct SecretAuth {
  std::string ClientToken;
  std::string Accessor;
  std::vector<std::string> Policies;
  std::vector<std::string> TokenPolicies;
  codec::AnyMap Metadata;
  std::int64_t LeaseDuration = 0;
  bool Renewable = false;
};

// Vault's answer envelope: a "record" of the API.
struct Secret {
  std::string RequestID;
  std::string LeaseID;
  std::int64_t LeaseDuration = 0;
  bool Renewable = false;
  codec::Object Data;  // null in the answer reads as empty
  std::optional<SecretAuth> Auth;
  std::vector<std::string> Warnings;
};

// The version metadata of a key/value (version 2) secret.
struct KvVersionMetadata {
  std::int64_t Version = 0;
  std::string CreatedTime;
  std::string DeletionTime;
  bool Destroyed = false;
};

// A key/value (version 2) secret as read: its data map and the metadata of the version read.
struct KvSecret {
  codec::Object Data;
  KvVersionMetadata VersionMetadata;
  codec::AnyMap CustomMetadata;
};

// The AppRole login method: role ID, secret ID and the auth mount path.
struct AppRoleAuth {
  std::string RoleID;
  std::string SecretID;  // masked in every dump
  std::string MountPath;
};

// Fails on an empty role or secret ID; an empty mount is "approle".
Result<AppRoleAuth> NewAppRoleAuth(std::string role_id, std::string secret_id, std::string mount);

// An answer of 400 or above. Text: "<METHOD> <url>: <code> <reason>[: <errors joined by "; ">]".
class ResponseError final : public ErrorImpl {
 public:
  ResponseError(int status, std::string text, std::vector<std::string> errors)
      : status_(status), text_(std::move(text)), errors_(std::move(errors)) {}
  std::string Text() const override { return text_; }
  int status() const { return status_; }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  int status_;
  std::string text_;
  std::vector<std::string> errors_;
};
// The HTTP status of a ResponseError in `err` (through wrapping); 0 when there is none.
int ResponseStatus(const Error& err);

struct ApiConfig {
  std::size_t max_in_flight = 16;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds timeout{30000};    // whole request
  std::string ca_file;                         // extra CA bundle (PEM); empty: the system's
  std::shared_ptr<http::AnswerCache> answers;  // kept answers of shared reads; none: no cache
};

class KvV2;

class Api : public std::enable_shared_from_this<Api> {
 public:
  // A client with no address yet ("new client" of the default configuration).
  static Result<std::shared_ptr<Api>> New(ApiConfig config);

  // Sets the server's base URL (http or https with a host; a path prefix is kept). Fails on an
  // unusable URL. Call before the client is shared.
  Status SetAddress(std::string_view url);
  std::string Address() const;

  // The client token sent as X-Vault-Token; empty when there is none.
  std::string Token() const;
  void SetToken(std::string token);
  void ClearToken();

  // Given the refused token, answers whether the request is worth sending once more (see the
  // file comment), or the error of the login that failed, which the request then fails with
  // instead of the refusal. Runs on the thread of the refused request, with no lock of this
  // client held.
  using TokenRefusedHook = std::function<Result<bool>(const Api& api, const std::string& refused)>;
  // Call before the client is shared.
  void OnTokenRefused(TokenRefusedHook hook);

  // sys/init and sys/seal-status.
  Result<bool> InitStatus() const;
  Result<bool> SealStatus() const;  // true when sealed

  // Logical operations; no record (nullopt) when Vault has nothing there (404 or no body). A
  // shared read or listing may be answered from the answer cache (ApiConfig::answers).
  Result<std::optional<Secret>> Read(std::string_view path,
                                     http::Sharing sharing = http::Sharing::kOwn) const;
  Result<std::optional<Secret>> List(std::string_view path,
                                     http::Sharing sharing = http::Sharing::kOwn) const;
  Result<std::optional<Secret>> Write(std::string_view path, const codec::Object& data) const;

  // AppRole login; on success the new client token is sent with every later request. No record
  // (nullopt, no error) when the answer carries no client token.
  Result<std::optional<Secret>> Login(const AppRoleAuth& method);

  // The own token: lookup-self, renew-self (increment in whole seconds), revoke-self.
  Result<std::optional<Secret>> LookupSelf() const;
  Result<std::optional<Secret>> RenewSelf(std::int64_t increment_seconds) const;
  Status RevokeSelf() const;
  // revoke-self sent with `token`, an earlier token of this client (one that a new login
  // replaced); the current token stays as it is.
  Status RevokeSelf(const std::string& token) const;

  // A key/value (version 2) handle for `mount`; no request is made.
  KvV2 KVv2(std::string mount) const;

  // One request with the current token; a status of 400 or above becomes a ResponseError
  // unless it is listed in `pass` (those come back as responses).
  Result<http::Response> Send(http::Request req, std::initializer_list<int> pass = {}) const;

 private:
  // Send with `token` (none when empty) in place of the current token.
  Result<http::Response> SendAs(std::string token, http::Request req,
                                std::initializer_list<int> pass) const;
  explicit Api(ApiConfig config) : config_(std::move(config)) {}
  std::shared_ptr<http::Client> http() const;

  ApiConfig config_;
  mutable std::mutex mu_;
  std::shared_ptr<http::Client> http_;
  std::string address_;
  std::string token_;
  TokenRefusedHook token_refused_;
};

// Whether the token of a lookup record is renewable: the "auth" part's flag when there is one,
// else data "renewable" (a boolean, or its text). A missing record or flag counts as false;
// any other kind is an error.
Result<bool> TokenIsRenewable(const std::optional<Secret>& lookup);

// "a/b//c" -> "a/b/c" with every segment escaped; ErrBadPath for "." and ".." segments or
// control characters.
Result<std::string> EscapePath(std::string_view path);

// Check-and-set writes of one secret that meet a conflict (another writer changed it since it
// was read) are tried this many times in all, each after reading the secret again.
inline constexpr int kCasAttempts = 5;

// The key/value (version 2) handle of one mount: reads and writes go to "<mount>/data/<path>",
// listings to "<mount>/metadata/<path>". Paths are relative to the mount.
//
// Thread-safety: a value holding a shared API client; copies may be used from any thread.
class KvV2 {
 public:
  KvV2(std::shared_ptr<const Api> api, std::string mount)
      : api_(std::move(api)), mount_(std::move(mount)) {}
  const std::string& mount() const { return mount_; }
  // The same handle for objects that many minions share: its reads and listings (found, and
  // by default absent) may be answered from the API client's answer cache. Never for a minion's
  // own secret.
  KvV2 Shared(http::Sharing sharing = http::Sharing::kSharedOrAbsent) const {
    KvV2 shared = *this;
    shared.sharing_ = sharing;
    return shared;
  }

  // The latest version (or `version` when given). A secret that does not exist, or whose
  // version is deleted or destroyed, fails with SecretNotFound ("secret not found: at
  // <mount>/data/<path>"; isNotFoundErr), which names the deleted latest version.
  Result<KvSecret> Get(std::string_view path, std::optional<std::int64_t> version = {}) const;
  // Writes `data` as the whole new version; with `cas`, only when the current version is
  // that number (0: only when the secret does not exist yet).
  Result<KvVersionMetadata> Put(std::string_view path, const codec::Object& data,
                                std::optional<std::int64_t> cas = {}) const;
  // Merges `data` into the latest version (JSON merge patch: null removes a key); with `cas`,
  // only when the current version is that number (at least 1).
  Result<KvVersionMetadata> Patch(std::string_view path, const codec::Object& data,
                                  std::optional<std::int64_t> cas = {}) const;
  // The keys of the folder at `path` (folders end in "/"); an empty or missing folder gives none.
  Result<std::vector<std::string>> ListMetadata(std::string_view path) const;

 private:
  std::shared_ptr<const Api> api_;
  std::string mount_;
  http::Sharing sharing_ = http::Sharing::kOwn;
};

}  // namespace varnhold::vaultapp

namespace varnhold::codec {

template <>
struct Record<vaultapp::SecretAuth> {
  static constexpr std::string_view kTypeName = "vaultapp.SecretAuth";
  static constexpr auto kFields = std::tuple{
      F(&vaultapp::SecretAuth::ClientToken, "ClientToken",
        {.json = "client_token", .secret = true}),
      F(&vaultapp::SecretAuth::Accessor, "Accessor", {.json = "accessor", .secret = true}),
      F(&vaultapp::SecretAuth::Policies, "Policies", {.json = "policies"}),
      F(&vaultapp::SecretAuth::TokenPolicies, "TokenPolicies", {.json = "token_policies"}),
      F(&vaultapp::SecretAuth::Metadata, "Metadata", {.json = "metadata"}),
      F(&vaultapp::SecretAuth::LeaseDuration, "LeaseDuration", {.json = "lease_duration"}),
      F(&vaultapp::SecretAuth::Renewable, "Renewable", {.json = "renewable"}),
  };
};

template <>
struct Record<vaultapp::Secret> {
  static constexpr std::string_view kTypeName = "vaultapp.Secret";
  static constexpr auto kFields = std::tuple{
      F(&vaultapp::Secret::RequestID, "RequestID", {.json = "request_id"}),
      F(&vaultapp::Secret::LeaseID, "LeaseID", {.json = "lease_id"}),
      F(&vaultapp::Secret::LeaseDuration, "LeaseDuration", {.json = "lease_duration"}),
      F(&vaultapp::Secret::Renewable, "Renewable", {.json = "renewable"}),
      F(&vaultapp::Secret::Data, "Data", {.json = "data"}),
      F(&vaultapp::Secret::Auth, "Auth", {.json = "auth"}),
      F(&vaultapp::Secret::Warnings, "Warnings", {.json = "warnings"}),
  };
};

template <>
struct Record<vaultapp::KvVersionMetadata> {
  static constexpr std::string_view kTypeName = "vaultapp.KvVersionMetadata";
  static constexpr auto kFields = std::tuple{
      F(&vaultapp::KvVersionMetadata::Version, "Version", {.json = "version"}),
      F(&vaultapp::KvVersionMetadata::CreatedTime, "CreatedTime", {.json = "created_time"}),
      F(&vaultapp::KvVersionMetadata::DeletionTime, "DeletionTime", {.json = "deletion_time"}),
      F(&vaultapp::KvVersionMetadata::Destroyed, "Destroyed", {.json = "destroyed"}),
  };
};

template <>
struct Record<vaultapp::KvSecret> {
  static constexpr std::string_view kTypeName = "vaultapp.KvSecret";
  static constexpr auto kFields = std::tuple{
      F(&vaultapp::KvSecret::Data, "Data", {.json = "data", .secret = true}),
      F(&vaultapp::KvSecret::VersionMetadata, "VersionMetadata", {.json = "metadata"}),
      F(&vaultapp::KvSecret::CustomMetadata, "CustomMetadata", {.json = "custom_metadata"}),
  };
};

template <>
struct Record<vaultapp::AppRoleAuth> {
  static constexpr std::string_view kTypeName = "vaultapp.AppRoleAuth";
  static constexpr auto kFields = std::tuple{
      F(&vaultapp::AppRoleAuth::RoleID, "RoleID", {.json = "role_id", .secret = true}),
      F(&vaultapp::AppRoleAuth::SecretID, "SecretID", {.json = "secret_id", .secret = true}),
      F(&vaultapp::AppRoleAuth::MountPath, "MountPath", {.json = "-"}),
  };
};

}  // namespace varnhold::codec
