/*
 * Implements Vault requests: path escaping, sending with the token header, turning error statuses
 * into ResponseError, and decoding answer bodies into Secret. Read, List and Write escape the
 * path, prefix "v1/" and go through Send, which hands the current token to SendAs. SendAs copies
 * the http client and the refusal hook under mu_ and sends. After a 403 it may send once more with
 * a new token. It then records the answer in metrics and fails on unlisted error statuses.
 * ParseSecret treats a 204 or a blank body as no record.
 */
#include "vaultapp/api.h"

#include <algorithm>
#include <utility>

#include "codec/json.h"
#include "metrics/metrics.h"
#include "platform/escape.h"
#include "platform/strings.h"
#include "vaultapp/api_internal.h"
#include "vaultapp/errors.h"

namespace varnhold::vaultapp {
namespace {

constexpr std::string_view kTokenHeader = "X-Vault-Token";

// Only string items of a JSON "errors" array are kept; a body that is not JSON adds no texts.
// Example text: "GET <url>: 403 Forbidden: permission denied".
Error NewResponseError(const http::Response& resp) {
  std::vector<std::string> errors;
  if (auto parsed = codec::ParseJson(resp.body); parsed) {
    if (const codec::Value* list = parsed->Find("errors"); list && list->is_array()) {
      for (const codec::Value& e : list->as_array()) {
        if (e.is_string()) errors.push_back(e.as_string());
      }
    }
  }
  std::string text = std::string(http::MethodName(resp.method)) + " " + resp.url + ": " +
                     std::to_string(resp.status);
  if (!resp.status_text.empty()) text += " " + resp.status_text;
  text += http::RetryAfterNote(resp);
  std::string joined;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    joined += i == 0 ? "" : "; ";
    joined += platform::TrimSpace(errors[i]);
  }
  // Vault's own texts are short; whatever else sent them is cut to an excerpt.
  if (!joined.empty()) text += ": " + platform::Excerpt(joined, http::kErrorBodyChars);
  return Error(std::make_shared<ResponseError>(resp.status, std::move(text), std::move(errors)));
}

bool EmptyBody(const http::Response& resp) {
  // An empty body also counts, since all_of over no characters is true.
  return resp.status == 204 || std::all_of(resp.body.begin(), resp.body.end(), [](char c) {
           return c == ' ' || c == '\n' || c == '\r' || c == '\t';
         });
}

}  // namespace

int ResponseStatus(const Error& err) {
  const auto* re = As<ResponseError>(err);
  return re ? re->status() : 0;
}

Result<std::string> EscapePath(std::string_view path) {
  std::string out;
  std::size_t pos = 0;
  // The <= lets the segment after the last slash be visited. "a/b//c" yields "a", "b", "", "c",
  // and the empty one is dropped. An empty path returns "" without error.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty()) continue;
    if (seg == "." || seg == "..") return Fail(ErrBadPath);
    for (char c : seg) {
      // Refuses bytes below 0x20 and DEL.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail(ErrBadPath);
    }
    if (!out.empty()) out += '/';
    out += http::PathEscape(seg);
  }
  return out;
}

Result<std::shared_ptr<Api>> Api::New(ApiConfig config) {
  // A limit of 0 is raised to 1.
  if (config.max_in_flight == 0) config.max_in_flight = 1;
  // Plain new because the constructor is private.
  return std::shared_ptr<Api>(new Api(std::move(config)));
}

Status Api::SetAddress(std::string_view url) {
  http::Settings s;
  s.base_url = std::string(url);
  s.service = metrics::Upstream::kVault;
  s.ca_file = config_.ca_file;
  s.connect_timeout = config_.connect_timeout;
  s.total_timeout = config_.timeout;
  s.max_in_flight = config_.max_in_flight;
  s.headers = {{"Accept", "application/json"}};
  s.answers = config_.answers;
  // The client is built before the lock is taken. On failure the previous client and address stay
  // in place.
  auto client = http::Client::New(std::move(s));
  if (!client) return Fail(client.error());
  std::lock_guard lock(mu_);
  http_ = std::move(*client);
  address_ = std::string(url);
  return {};
}

std::string Api::Address() const {
  std::lock_guard lock(mu_);
  return address_;
}

std::string Api::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

void Api::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void Api::ClearToken() { SetToken({}); }

void Api::OnTokenRefused(TokenRefusedHook hook) {
  std::lock_guard lock(mu_);
  token_refused_ = std::move(hook);
}

std::shared_ptr<http::Client> Api::http() const {
  std::lock_guard lock(mu_);
  return http_;
}

Result<http::Response> Api::Send(http::Request req, std::initializer_list<int> pass) const {
  return SendAs(Token(), std::move(req), pass);
}

Result<http::Response> Api::SendAs(std::string token, http::Request req,
                                   std::initializer_list<int> pass) const {
  // A snapshot taken under the lock, so a concurrent SetAddress does not change this request's
  // client.
  auto client = http();
  if (!client) return Fail(Error::New("vault: no address set for the Vault client"));
  // The token header is appended last, and the resend below overwrites headers.back() on that
  // basis.
  if (!token.empty()) req.headers.emplace_back(std::string(kTokenHeader), token);
  auto resp = client->Do(req);
  // Paths under "v1/auth/" (login, own token) skip the hook.
  if (resp && resp->status == 403 && !token.empty() && !req.path.starts_with("v1/auth/")) {
    TokenRefusedHook hook;
    {
      std::lock_guard lock(mu_);
      // The hook is copied under the lock and called without it, so it can call SetToken, which
      // takes the same non-recursive mutex.
      hook = token_refused_;
    }
    // Without a hook the 403 is kept. A hook error replaces the refusal.
    Result<bool> again = hook ? hook(*this, token) : false;
    if (!again) return Fail(again.error());
    if (*again) {
      // The request is sent again only when a non-empty, different token is now set. Otherwise the
      // 403 stands. A second 403 does not call the hook again.
      if (std::string fresh = Token(); !fresh.empty() && fresh != token) {
        req.headers.back().second = std::move(fresh);
        resp = client->Do(req);
      }
    }
  }
  if (!resp) return Fail(resp.error());
  // A shared answer tells nothing about Vault's state now (it may be sealed meanwhile).
  if (!resp->shared) metrics::NoteVaultAnswer(req.path, resp->status, resp->body);
  // Statuses listed in pass, such as Read's 404, come back as responses.
  if (resp->status >= 400 && std::find(pass.begin(), pass.end(), resp->status) == pass.end()) {
    return Fail(NewResponseError(*resp));
  }
  return resp;
}

Result<std::optional<Secret>> ParseSecret(const http::Response& resp) {
  if (EmptyBody(resp)) return std::optional<Secret>();
  Secret s;
  // The error names the method and URL, never the body.
  if (auto st = codec::FromJson(resp.body, s); !st) {
    return Fail(Error::Wrap(st.error(), "vault: reading the answer of " +
                                            std::string(http::MethodName(resp.method)) + " " +
                                            resp.url + ": " + st.error().Text()));
  }
  return std::optional<Secret>(std::move(s));
}

Result<std::optional<Secret>> Api::Read(std::string_view path, http::Sharing sharing) const {
  auto escaped = EscapePath(path);
  if (!escaped) return Fail(escaped.error());
  http::Request req;
  req.method = http::Method::kGet;
  req.path = "v1/" + *escaped;
  req.sharing = sharing;
  auto resp = Send(std::move(req), {404});
  if (!resp) return Fail(resp.error());
  // 404 means no record, not an error.
  if (resp->status == 404) return std::optional<Secret>();
  return ParseSecret(*resp);
}

Result<std::optional<Secret>> Api::List(std::string_view path, http::Sharing sharing) const {
  auto escaped = EscapePath(path);
  if (!escaped) return Fail(escaped.error());
  http::Request req;
  req.method = http::Method::kList;
  req.path = "v1/" + *escaped;
  req.sharing = sharing;
  auto resp = Send(std::move(req), {404});
  if (!resp) return Fail(resp.error());
  // Same as Read, but with the LIST method.
  if (resp->status == 404) return std::optional<Secret>();
  return ParseSecret(*resp);
}

Result<std::optional<Secret>> Api::Write(std::string_view path, const codec::Object& data) const {
  auto escaped = EscapePath(path);
  if (!escaped) return Fail(escaped.error());
  http::Request req;
  req.method = http::Method::kPost;
  req.path = "v1/" + *escaped;
  req.body = codec::ToJson(data, false);
  // Without a pass list, any status of 400 or above, 404 included, becomes a ResponseError.
  auto resp = Send(std::move(req));
  if (!resp) return Fail(resp.error());
  return ParseSecret(*resp);
}

Result<bool> TokenIsRenewable(const std::optional<Secret>& lookup) {
  if (!lookup) return false;
  // The auth part's flag wins even when data also carries "renewable".
  if (lookup->Auth) return lookup->Auth->Renewable;
  const codec::Value* v = lookup->Data.Find("renewable");
  if (v == nullptr || v->is_null()) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_string()) {
    const std::string& s = v->as_string();
    // Only these spellings are accepted. "yes", or a number, falls through to the error below.
    if (s == "true" || s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "True") {
      return true;
    }
    if (s == "false" || s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "False") {
      return false;
    }
  }
  return Fail(Error::New("could not convert renewable value to a boolean"));
}

Result<codec::Value> AnswerJson(const http::Response& resp) {
  // The whole body must parse. A failure is wrapped with the method and URL.
  auto parsed = codec::ParseJson(resp.body);
  if (!parsed) {
    return Fail(Error::Wrap(parsed.error(), "vault: reading the answer of " +
                                                std::string(http::MethodName(resp.method)) + " " +
                                                resp.url + ": " + parsed.error().Text()));
  }
  return parsed;
}

}  // namespace varnhold::vaultapp
