// Client set-up: settings defaults, the API handle, the AppRole login, revocation, and the
// signal queues of the renewal loop.
#include "vaultapp/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "codec/dump.h"
#include "metrics/metrics.h"
#include "platform/log_sinks.h"
#include "platform/strings.h"
#include "vaultapp/state.h"

#ifndef VH_VAULT_DEFAULT_URL
#define VH_VAULT_DEFAULT_URL "https://127.0.0.1:8200/"
#endif

namespace varnhold::vaultapp {

const std::string_view kDefaultBaseURL = VH_VAULT_DEFAULT_URL;

namespace {

// Date, time, full source path and line, prefix before the message.
constexpr int kDefaultLogFlags =
    platform::kLogDate | platform::kLogTime | platform::kLogLongFile | platform::kLogMsgPrefix;

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Checks `url` the way a URL parser would and gives its canonical text (unchanged).
Result<std::string> ParseUrl(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return Fail(Error::New(fmt::format("parse \"{}\": {}", platform::UrlForText(url), why)));
  };
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("invalid control character in URL");
    }
  }
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    if (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2])) {
      return fail(fmt::format("invalid URL escape \"{}\"", url.substr(i, 3)));
    }
  }
  std::size_t colon = url.find(':');
  std::size_t slash = url.find('/');
  if (colon == 0) return fail("missing protocol scheme");
  std::string_view rest = url;
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    for (std::size_t i = 0; i < colon; ++i) {
      if (!IsSchemeChar(url[i], i == 0)) {
        return fail("first path segment in URL cannot contain colon");
      }
    }
    rest = url.substr(colon + 1);
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    std::string_view port;
    if (authority.starts_with("[")) {
      std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after.front() != ':') {
        return fail("invalid port after host");
      }
      if (!after.empty()) port = after.substr(1);
    } else if (std::size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
      port = authority.substr(pc + 1);
    }
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return fail(fmt::format("invalid port \":{}\" after host", port));
      }
    }
  }
  return std::string(url);
}

std::string NormaliseBaseUrl(std::string url) {
  if (url.ends_with("/api/")) return url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += '/';
  return url;
}

}  // namespace

std::string Masked(std::string_view secret) {
  return "<masked: " + std::to_string(secret.size()) + " bytes>";
}

Client::Client() : state_(std::make_shared<State>()) {}

Client::Client(const Client& other)
    : BaseURL(other.BaseURL),
      AppRole(other.AppRole),
      MaxInFlight(other.MaxInFlight),
      Timeout(other.Timeout),
      state_(std::make_shared<State>()) {}

Client& Client::operator=(const Client& other) {
  BaseURL = other.BaseURL;
  AppRole = other.AppRole;
  MaxInFlight = other.MaxInFlight;
  Timeout = other.Timeout;
  return *this;
}

Client::~Client() {
  // A background loop keeps the state alive; make it leave at its next wait instead of
  // renewing a token for a client that is gone.
  state_->doRenew = false;
  ++state_->renewGen;
  if (auto q = state_->CurrentQueues()) q->isLooping->Post(false);
  // The loop may still be inside a request; whatever it logs after this goes nowhere.
  state_->log.Detach();
}

void Client::AddLogger(std::initializer_list<platform::Logger*> loggers) {
  for (platform::Logger* l : loggers) {
    if (l != nullptr) {
      state_->log.Set(l);
      return;
    }
  }
  if (state_->log.Target() == nullptr) state_->log.Set(&platform::Null());
}

platform::Logger& Client::log() const { return state_->Log(); }

Status Client::ensureLogger() {
  std::lock_guard lock(state_->mu);
  if (state_->log.Target() != nullptr) return {};
  auto logger = std::make_unique<platform::MultiLogger>("vaultapp", false);
  platform::DefaultSinkOptions opts;
  opts.flags = kDefaultLogFlags;
  if (auto st = logger->AddSink("default", platform::NewDefaultSink(opts)); !st) return st;
  state_->defaultLog = std::move(logger);
  state_->log.Set(state_->defaultLog.get());
  return {};
}

bool Client::IsSetup() const { return state_->isSetup.load(); }

std::shared_ptr<Api> Client::Handler() const { return state_->CurrentApi(); }

std::shared_ptr<OneSlot> Client::RevokeChan() const {
  auto q = state_->CurrentQueues();
  return q ? q->revokeChan : nullptr;
}

void Client::SetRenewalPeriod(std::chrono::milliseconds period,
                              std::chrono::milliseconds stop_grace) {
  state_->renewalLoopMs = period.count() > 0 ? period.count() : kRenewalLoop.count();
  state_->stopGraceMs = std::max<std::chrono::milliseconds::rep>(0, stop_grace.count());
}

Result<std::shared_ptr<Api>> Client::api() const {
  auto a = state_->CurrentApi();
  if (!a) return Fail(ErrNotSetup);
  return a;
}

Status Client::Cleanup() {
  if (auto st = ensureLogger(); !st) return st;
  log().Debug("vaultapp.Client.Cleanup: Cleaning up Vault.BaseURL: {}",
              platform::UrlForText(BaseURL));
  if (BaseURL.empty()) BaseURL = std::string(kDefaultBaseURL);
  if (!AppRole) {
    Error err = Error::New("vaultapp: no AppRole credentials given");
    log().Err("vaultapp.Client.Cleanup: Received error when checking vaultapp.Client.AppRole: {}",
              err.Text());
    return Fail(err);
  }
  if (!AppRole->Mount) AppRole->Mount = std::string(kDefaultMount);
  if (!AppRole->RenewPeriod) AppRole->RenewPeriod = kDefaultRenewPeriod;
  if (!MaxInFlight) MaxInFlight = kDefaultMaxInFlight;
  if (!Timeout) Timeout = kDefaultTimeout;
  BaseURL = NormaliseBaseUrl(std::move(BaseURL));
  log().Debug("vaultapp.Client.Cleanup: Vault.BaseURL cleaned up: {}",
              platform::UrlForText(BaseURL));
  auto parsed = ParseUrl(BaseURL);
  if (!parsed) {
    log().Err(
        "vaultapp.Client.Cleanup: Received error when parsing vaultapp.Client.BaseURL to "
        "vaultapp.Client.realUrl: {}",
        parsed.error().Text());
    return Fail(parsed.error());
  }
  {
    std::lock_guard lock(state_->mu);
    state_->realUrl = std::move(*parsed);
  }
  log().Debug(
      "vaultapp.Client.Cleanup: Successful validation of "
      "vaultapp.Client.BaseURL/vaultapp.Client.realUrl.");
  return {};
}

void Client::ShareAnswers(std::shared_ptr<http::AnswerCache> answers) {
  std::lock_guard lock(state_->mu);
  state_->answers = std::move(answers);
}

bool Client::SharesAnswers() const {
  std::lock_guard lock(state_->mu);
  return state_->answers != nullptr;
}

Status Client::Setup() {
  if (state_->isSetup.load()) return {};
  std::lock_guard setup_lock(state_->setup_mu);
  if (state_->isSetup.load()) return {};
  return setupLocked();
}

Status Client::setupLocked() {
  if (auto st = ensureLogger(); !st) return st;
  log().Debug("vaultapp.Client.Setup: Initializing Vault handler.");
  if (auto st = Cleanup(); !st) {
    log().Err(
        "vaultapp.Client.Setup: Received error when performing cleanup on Vault data "
        "source: {}",
        st.error().Text());
    return st;
  }
  ApiConfig cfg;
  {
    std::lock_guard lock(state_->mu);
    cfg.answers = state_->answers;
  }
  // Unvalidated settings may say 0 or something huge: keep the bound meaningful.
  cfg.max_in_flight = std::clamp<std::uint32_t>(*MaxInFlight, 1, kMaxMaxInFlight);
  double timeout_ms = *Timeout * 1000.0;
  if (timeout_ms >= 1.0 && timeout_ms < 1e12) {
    cfg.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
  }
  auto made = Api::New(cfg);
  if (!made) {
    log().Err("vaultapp.Client.Setup: Received error while setting up Vault handler: {}",
              made.error().Text());
    return Fail(made.error());
  }
  std::shared_ptr<Api> handler = std::move(*made);
  handler->OnTokenRefused(
      [weak = std::weak_ptr<State>(state_)](const Api& api, const std::string& refused) {
        auto st = weak.lock();
        return st ? ReloginAfterRefusal(*st, api, refused) : Result<bool>(false);
      });
  std::string url;
  {
    std::lock_guard lock(state_->mu);
    url = state_->realUrl;
  }
  if (auto st = handler->SetAddress(url); !st) {
    log().Err("vaultapp.Client.Setup: Received error while configuring address for Vault: {}",
              st.error().Text());
    return st;
  }
  log().Debug("vaultapp.Client.Setup: Vault client address set to '{}'", platform::UrlForText(url));
  {
    // Callers that still hold the previous handle keep it alive until they are done.
    std::lock_guard lock(state_->mu);
    state_->api = handler;
    state_->creds = *AppRole;
  }
  state_->maxInFlight = static_cast<std::uint32_t>(cfg.max_in_flight);
  state_->stopping = false;
  if (auto st = auth(); !st) {
    if (Is(st.error(), ErrLoginRefused)) {
      log().Debug(
          "vaultapp.Client.Setup: Received error while performing initial "
          "authentication/authorization to Vault: {}",
          st.error().Text());
    } else {
      log().Err(
          "vaultapp.Client.Setup: Received error while performing initial "
          "authentication/authorization to Vault: {}",
          st.error().Text());
    }
    return st;
  }
  if (auto st = checkReady(*handler); !st) {
    // The token is of no use to a session that did not start: it must not stay live in Vault.
    if (auto revoked = revoke(); !revoked) {
      log().Warning(
          "vaultapp.Client.Setup: The token of the failed set-up could not be revoked: {}",
          revoked.error().Text());
    }
    return st;
  }
  {
    std::lock_guard lock(state_->mu);
    state_->queues = std::make_shared<Queues>();
  }
  state_->isSetup = true;
  log().Info("vaultapp.Client.Setup: Successfully set up Vault data source.");
  return {};
}

Status Client::checkReady(const Api& handler) const {
  auto init = handler.InitStatus();
  if (!init) {
    log().Err("vaultapp.Client.Setup: Received error when retrieving 'init' status from Vault: {}",
              init.error().Text());
    return Fail(init.error());
  }
  if (!*init) {
    log().Err("vaultapp.Client.Setup: Received error when setting up Vault: {}", ErrNoInit.Text());
    return Fail(ErrNoInit);
  }
  auto sealed = handler.SealStatus();
  if (!sealed) {
    log().Err("vaultapp.Client.Setup: Received error when retrieving 'seal' status from Vault: {}",
              sealed.error().Text());
    return Fail(sealed.error());
  }
  metrics::SetVaultSealed(*sealed);
  if (*sealed) {
    log().Err("vaultapp.Client.Setup: Received error when setting up Vault: {}", ErrSealed.Text());
    return Fail(ErrSealed);
  }
  return {};
}

const Error ErrLoginNotWanted = Error::New("vaultapp: the session is stopping; no login");

namespace {

// A failed login says that it is the login: the request that led to it would otherwise seem
// to be refused itself. Vault answers credentials it does not accept with 400 or 403.
Error LoginError(const Error& err) {
  const int status = ResponseStatus(err);
  const bool refused = status == 400 || status == 403;
  return Error::Wrap(refused ? ErrLoginRefused : err, "Vault AppRole login failed: " + err.Text());
}

// Revokes `replaced`, the token that a login of the session has just replaced on `handler`:
// left alone, it would stay valid in Vault until its TTL ends, one more for every login. Tried
// once; a failure is logged and the token left to expire.
void RevokeReplaced(Client::State& st, const Api& handler, const std::string& replaced) {
  platform::Logger& log = st.Log();
  auto revoked = handler.RevokeSelf(replaced);
  if (revoked) {
    log.Debug("vaultapp.Client.auth: Revoked the Vault token that the new login replaced.");
  } else if (ResponseStatus(revoked.error()) == 403) {
    // Vault no longer honours it (it expired, or was revoked): nothing is left to revoke.
    log.Debug(
        "vaultapp.Client.auth: The Vault token that the new login replaced is no longer "
        "valid; nothing to revoke.");
  } else {
    log.Warning(
        "vaultapp.Client.auth: Could not revoke the Vault token that the new login replaced; it "
        "stays valid until it expires: {}",
        revoked.error().Text());
  }
}

// The AppRole login; the caller holds st.login_mu, so a stop that comes meanwhile waits, then
// finds only the new token to revoke.
Status authLocked(Client::State& st) {
  platform::Logger& log = st.Log();
  std::shared_ptr<Api> handler = st.CurrentApi();
  if (!handler) return Fail(ErrNotSetup);
  AppRoleCreds creds = st.Creds();
  log.Debug(
      "vaultapp.Client.auth: Performing authentication and generating a new token for Vault with "
      "RoleID '{}' and approle.SecretId '\"{}\"'.",
      Masked(creds.RoleID), Masked(creds.SecretID));
  auto method = NewAppRoleAuth(creds.RoleID, creds.SecretID, creds.Mount.value_or(""));
  if (!method) {
    log.Err(
        "vaultapp.Client.auth: Received error during Vault auth fetch for the "
        "authenticator: {}",
        method.error().Text());
    return Fail(method.error());
  }
  if (log.Enabled(platform::Level::kDebug)) {
    log.Debug("vaultapp.Client.auth: Vault arAuth set to:\n{}", codec::Dump(*method));
  }
  const std::string replaced = handler->Token();
  auto info = handler->Login(*method);
  metrics::CountVaultLogin(info && *info);
  if (!info) {
    Error err = LoginError(info.error());
    // Credentials Vault refuses are the caller's to report, once, with the settings they came
    // from; anything else is logged where it happened.
    if (Is(err, ErrLoginRefused)) {
      log.Debug("vaultapp.Client.auth: Received error during Vault auth for login: {}",
                info.error().Text());
    } else {
      log.Err("vaultapp.Client.auth: Received error during Vault auth for login: {}",
              info.error().Text());
    }
    return Fail(err);
  }
  if (!*info) {
    log.Err("vaultapp.Client.auth: Failed to auth to Vault successfully; check credentials.");
    return Fail(LoginError(ErrNoCreds));
  }
  if (log.Enabled(platform::Level::kDebug)) {
    log.Debug("vaultapp.Client.auth: Vault authInfo set to:\n{}", codec::Dump(**info));
  }
  log.Info("vaultapp.Client.auth: Successfully authenticated to Vault.");
  if (!replaced.empty() && handler->Token() != replaced) RevokeReplaced(st, *handler, replaced);
  return {};
}

}  // namespace

Status AuthState(Client::State& st, const std::function<bool()>& wanted) {
  std::lock_guard lock(st.login_mu);
  if (wanted && !wanted()) return Fail(ErrLoginNotWanted);
  return authLocked(st);
}

Result<bool> ReloginAfterRefusal(Client::State& st, const Api& api, const std::string& refused) {
  std::lock_guard lock(st.login_mu);
  // Only the live session logs in again: not an old handle, nor one being stopped.
  if (st.CurrentApi().get() != &api || !st.isSetup.load() || st.stopping.load()) return false;
  // Another request met the same refusal and has logged in again already.
  if (api.Token() != refused) return true;
  // A policy refuses with 403 too: only a token that Vault no longer knows calls for a login.
  auto lookup = api.LookupSelf();
  if (lookup || ResponseStatus(lookup.error()) != 403) return false;
  st.Log().Warning(
      "vaultapp.Client.auth: Vault refused the session's token (expired or revoked); logging in "
      "again.");
  if (auto st_login = authLocked(st); !st_login) return Fail(st_login.error());
  return true;
}

Status Client::auth() const { return AuthState(*state_); }

Status Client::revoke() const {
  std::lock_guard lock(state_->login_mu);
  std::shared_ptr<Api> handler = state_->CurrentApi();
  std::string token = handler ? handler->Token() : std::string();
  log().Debug("vaultapp.Client.StopRenew: Checking Vault token '{}' for revocation.",
              Masked(token));
  if (token.empty()) {
    log().Debug("vaultapp.Client.StopRenew: Token blank; seems to have already been revoked.");
    return {};
  }
  log().Debug("vaultapp.Client.StopRenew: Revoking Vault token.");
  if (auto st = handler->RevokeSelf(); !st) {
    log().Err(
        "vaultapp.Client.StopRenew: Received error when attempting to revoke self Vault "
        "token: {}",
        st.error().Text());
    if (auto q = state_->CurrentQueues()) q->revokeChan->Post(false);
    return st;
  }
  log().Debug("vaultapp.Client.StopRenew: Vault token revoked.");
  handler->ClearToken();
  log().Debug("vaultapp.Client.StopRenew: Vault token removed.");
  return {};
}

void Client::CloseChans() {
  if (auto q = state_->CurrentQueues()) {
    q->renewalStoppedChan->Close();
    q->isLooping->Close();
    q->stopComplete->Close();
    q->revokeChan->Close();
  }
  state_->isSetup = false;
}

}  // namespace varnhold::vaultapp
