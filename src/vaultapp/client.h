// The Vault application client: logs in to Vault with AppRole credentials, keeps its token
// alive, and offers key/value (version 2) and PKI operations.
//
//   vaultapp::Client vc;                      // settings usually come from the configuration
//   vc.BaseURL = "https://vault.example.org:8200";
//   vc.AppRole = vaultapp::AppRoleCreds{.RoleID = role, .SecretID = secret};
//   vc.AddLogger({&log});
//   if (auto st = vc.Setup(); !st) return st;  // prepare, log in, check init and seal status
//   vc.StartRenewAsync();
//   auto pw = vc.GetSecretMap("secret", "minion/prod/web01");
//   ...
//   vc.StopRenew();                            // stop renewing, revoke the token
//
// Settings: BaseURL and AppRole (with their TOML/JSON/YAML/XML keys and validation rules in the
// field tables below), plus the request bounds MaxInFlight and Timeout. `Cleanup` applies the
// defaults (BaseURL kDefaultBaseURL, Mount "approle", RenewPeriod 0.25, MaxInFlight 16,
// Timeout 30 s) and normalises BaseURL; `Client` itself validates nothing (the configuration
// loader runs codec::Validate).
//
// Session: `Setup` runs once (under a lock; later calls return at once) and makes the shared
// API handle, logs in, checks that Vault is initialised and unsealed, and makes the four one-slot
// queues of the renewal loop. The handle is shared: an operation holds it for its whole run, so
// a later Setup (after StopRenew or CloseChans) never frees a handle under a caller. The session
// (handle, token, flags, queues, logger) belongs to the object: copying or assigning a Client
// copies its settings only, so decoding settings into a live client keeps its session, and a
// copy starts with none. Set the settings before Setup.
//
// A token that Vault stops honouring between two renewal ticks (it expired, or was revoked)
// does not wait for the next tick: the first request it refuses (403, confirmed by a refused
// lookup of the token) logs in again and is sent once more; requests refused at the same time
// share that one login. A refusal by policy keeps the token and is returned as it is.
//
// Renewal: at each tick the loop looks its token up, and renews it when due, or logs in again
// when it cannot be renewed. A lookup that fails otherwise than by a refusal (a time-out, a 5xx)
// skips the tick and keeps the token. Every login that replaces a token revokes it, so a
// session holds one live token at a time, and none once StopRenew has revoked it.
//
// Logging: every entry begins with "vaultapp.Client.<Operation>: " (a few Get* entries with
// "vault.Client."). The secret ID, client tokens, accessors and secret payloads never appear in
// clear: the entries show them masked ("<masked: N bytes>").
//
// Thread-safety: after Setup, every operation may be called from any thread at once; the renewal
// loop runs beside them and replaces the token under the API handle's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/record.h"
#include "codec/value.h"
#include "platform/error.h"
#include "platform/logger.h"
#include "vaultapp/api.h"
#include "vaultapp/crypto.h"
#include "vaultapp/errors.h"
#include "vaultapp/slot.h"

namespace varnhold::vaultapp {

// The site's Vault server, used when BaseURL is empty. Set at build time with the CMake cache
// variable VARNHOLD_VAULT_DEFAULT_URL (default: Vault's own default address).
extern const std::string_view kDefaultBaseURL;
inline constexpr std::string_view kDefaultMount = "approle";
inline constexpr double kDefaultRenewPeriod = 0.25;
inline constexpr std::uint32_t kDefaultMaxInFlight = 16;
inline constexpr std::uint32_t kMaxMaxInFlight = 1024;  // what MaxInFlight is clamped to
inline constexpr double kDefaultTimeout = 30;           // seconds per request
// The period of the renewal loop; the stop waits this plus one second at most (unless set).
inline constexpr std::chrono::milliseconds kRenewalLoop{15000};

// Every member defaulted, so designated initialisers stay warning-free.
struct AppRoleCreds {
  std::optional<std::string> Mount{};   // auth mount path; default "approle"
  std::string RoleID{};                 // a UUID; half of the credential, masked in dumps
  std::string SecretID{};               // a UUID; a credential, masked in dumps
  std::optional<double> RenewPeriod{};  // share of the creation TTL left when renewal is due
  friend bool operator==(const AppRoleCreds&, const AppRoleCreds&) = default;
};

// A certificate with its chain.
struct Cert {
  std::optional<std::string> Serial;       // stays absent when filled by GetCerts
  Certificate Cert;                        // the leaf
  std::vector<Certificate> Issuers;        // intermediates, nearest first
  Certificate Root;                        // the root of the chain
  std::vector<Certificate> TrustChain;     // Issuers, then Root
  std::vector<Certificate> ValidateChain;  // Cert, then Issuers
  std::vector<Certificate> FullChain;      // Cert, Issuers, Root
};

// A recursive read: secret path (as reached from the starting path) -> the secret read there.
using RecursedSecrets = std::map<std::string, KvSecret>;

struct ListResult {
  std::optional<std::vector<std::string>> secretNames;  // absent when nothing went into it
  std::optional<std::vector<std::string>> subdirNames;  // folder names without their "/"
};

// GetRealmFromFqdn's answer: the realm (the fallback when none was found), whether it was found
// in Vault, and the error of the realm listing (the candidate is then given as realm).
struct RealmResult {
  std::string realm;
  bool found = false;
  Error err;
};

// The realm a host name names, before any listing: the name is trimmed and lower-cased, the
// domain suffix (case-insensitive) and the dots before it are stripped, and the realm is what
// follows the first label of what is left ("web01.prod.example.org" with "example.org": "prod").
// A name that loses nothing (outside the domain) or everything has no host label; a single label
// has no realm.
struct RealmOfName {
  enum class Missing { kNothing, kHostLabel, kRealm };
  std::string candidate;  // set when nothing is missing
  Missing missing = Missing::kNothing;
};
RealmOfName RealmCandidate(std::string_view fqdn, std::string_view suffix);

// getExpires' answer. On an error the values not yet derived are zero.
struct Expires {
  std::chrono::system_clock::time_point expiry{};
  std::chrono::nanoseconds ttl{};  // the token's creation TTL
  std::chrono::system_clock::time_point renewAfter{};
  Error err;
};

class Client {
 public:
  // ---- settings (field table below) ----
  std::string BaseURL;
  std::optional<AppRoleCreds> AppRole;
  std::optional<std::uint32_t> MaxInFlight;  // requests in flight to Vault at once
  std::optional<double> Timeout;             // seconds a request may take in all

  Client();
  // Copy and assignment take the settings only (see the file comment).
  Client(const Client& other);
  Client& operator=(const Client& other);
  ~Client();

  // The first present logger becomes the client's; none keeps an earlier one (or the null
  // logger when there was none). The logger must outlive the client's use.
  void AddLogger(std::initializer_list<platform::Logger*> loggers);

  // Applies the defaults, normalises BaseURL (ends in exactly one "/", unless it ends in
  // "/api/") and parses it. Fails when AppRole is absent or BaseURL does not parse. Idempotent.
  Status Cleanup();
  // Once per session (see the file comment). Fails with ErrNoInit or ErrSealed after a
  // successful login when Vault is not initialised or sealed; the token of that login is then
  // revoked (a refused revocation is logged).
  Status Setup();
  // Closes the four queues and clears the set-up state; the next Setup starts over.
  void CloseChans();
  bool IsSetup() const;

  // ---- token self-renewal ----
  // Runs the renewal loop in the calling thread until StopRenew; ErrNotSetup before Setup.
  Status StartRenew();
  // Runs the renewal loop in a background thread and returns at once.
  Status StartRenewAsync();
  // Stops the loop (waiting for it up to the period plus the stop grace below), then revokes the
  // token. Never blocks beyond that bound: not on a second stop, nor when no loop runs. On success
  // the client is inactive (the next Setup logs in again) and true is posted on RevokeChan(); a
  // failed revocation posts false and is returned.
  Status StopRenew();
  // The queue on which StopRenew reports its outcome; nullptr before the first Setup.
  std::shared_ptr<OneSlot> RevokeChan() const;
  // The renewal loop's period (kRenewalLoop unless set; tests use a short one) and how much
  // longer than it a stop waits for the loop (one second unless set; tests that expect the loop
  // to take the stop give it a long one). Set before StartRenew.
  void SetRenewalPeriod(std::chrono::milliseconds period,
                        std::chrono::milliseconds stop_grace = std::chrono::seconds(1));

  // Where the answers of reads of shared objects are kept (see http::AnswerCache); none, the
  // default, sends every request. Call before Setup.
  void ShareAnswers(std::shared_ptr<http::AnswerCache> answers);

  // ---- raw operations; need a completed Setup ----
  // The path is "/<mount>/<rootPath>" with rootPath's leading "/" removed. `sharing` marks the
  // reads of objects that many minions share (never a minion's own secret).
  Result<std::optional<Secret>> Read(std::string_view mountPoint, std::string_view rootPath,
                                     http::Sharing sharing = http::Sharing::kOwn) const;
  Result<std::optional<Secret>> Write(std::string_view mountPoint, std::string_view path,
                                      const codec::Object& data) const;
  // A listing split into secrets and folders; ErrNoPath when there is no record.
  Result<ListResult> List(std::string_view mountPoint, std::string_view rootPath,
                          http::Sharing sharing = http::Sharing::kOwn) const;
  // A handle for a key/value (version 2) mount; no request is made. Its operations fail with
  // ErrNotSetup when taken before Setup.
  KvV2 GetMountKvV2(std::string_view mountPoint) const;

  // ---- key/value (version 2) secrets; these run Setup themselves ----
  // ErrNoSecret when the secret does not exist.
  Result<KvSecret> GetSecret(std::string_view mountPoint, std::string_view rootPath,
                             http::Sharing sharing = http::Sharing::kOwn);
  Result<codec::Object> GetSecretMap(std::string_view mountPoint, std::string_view rootPath);
  // The PKCS#1 RSA key kept as PEM under secretKey: ErrNoKey, ErrNoPem or the parse error.
  Result<PrivateKey> GetPrivKey(std::string_view mountPoint, std::string_view rootPath,
                                std::string_view secretKey);
  // Every secret at or below rootPath (empty map when there is none). Reads run in parallel,
  // at most MaxInFlight requests at once; failures of branches are collected, not fatal.
  Result<RecursedSecrets> ReadRecursive(std::string_view mountPoint, std::string_view rootPath,
                                        http::Sharing sharing = http::Sharing::kOwn);

  // ---- key/value writes; need a completed Setup ----
  Status WriteSecret(std::string_view mountpoint, std::string_view path,
                     const codec::Object& data) const;
  // Sets one key (or several) of a secret, creating the secret first when it does not exist (or
  // its latest version was deleted), then patching it. Both writes name the version read
  // (check-and-set): when another writer changed or created the secret since, it is read again
  // and the keys are patched into what it holds, kCasAttempts times at most; nothing another
  // writer stored is ever replaced but the keys given.
  Status UpdateSecret(std::string_view mountpoint, std::string_view path, std::string_view key,
                      codec::Value value) const;
  Status UpdateSecretMap(std::string_view mountpoint, std::string_view path,
                         const codec::Object& values) const;

  // ---- PKI and realms; need a completed Setup ----
  Result<vaultapp::Cert> GetCerts(std::string_view serial, std::string_view pkiMountPoint) const;
  // The folders below "minion" in the metadata of the mount ("saltstack" when blank); none, or
  // no such folder, is ErrNoRealms. The listing is shared by default (realms are made rarely);
  // kOwn asks Vault itself.
  Result<std::vector<std::string>> GetRealms(std::string_view mountPoint,
                                             http::Sharing listing = http::Sharing::kShared) const;
  // The realm of a host name (RealmCandidate) when Vault has it, else `fallback` (found =
  // false). A store without any realm yet is no error: its minions take the fallback. On a
  // failed listing the candidate is given with the error.
  RealmResult GetRealmFromFqdn(std::string_view fqdn, std::string_view stripSuffix,
                               std::string_view fallback, std::string_view mountPoint,
                               http::Sharing listing = http::Sharing::kShared) const;
  // The same with the realm listing already read (GetRealms' answer, ErrNoRealms included):
  // one listing serves all the IDs of a search.
  RealmResult GetRealmFromFqdn(std::string_view fqdn, std::string_view stripSuffix,
                               std::string_view fallback,
                               const Result<std::vector<std::string>>& listing) const;
  // Whether shared reads may be answered from kept answers (ShareAnswers gave a cache).
  bool SharesAnswers() const;

  // ---- internal steps, public for the renewal task and the tests ----
  // AppRole login; replaces the token of the API handle and revokes the one it replaced (once;
  // a failure is logged, and that token left to expire).
  Status auth() const;
  // Revokes the API handle's token (nothing to do when it is empty).
  Status revoke() const;
  // The renewal loop; never fails.
  Status checkAuthRenew();
  // Asks the loop to stop and waits for it, `timeout` at most.
  void stopCheckAuthRenew(std::chrono::milliseconds timeout);
  Status recurseList(RecursedSecrets* vals, std::mutex* lock, std::string_view mountPoint,
                     std::string_view rootPath, http::Sharing sharing = http::Sharing::kOwn);
  // The API handle of the session; nullptr before Setup.
  std::shared_ptr<Api> Handler() const;

  // The session (internal; defined in vaultapp/state.h).
  struct State;

 private:
  platform::Logger& log() const;
  Status ensureLogger();
  // The session's handle and queues, or ErrNotSetup.
  Result<std::shared_ptr<Api>> api() const;
  Status setupLocked();
  // Vault is initialised and unsealed (the checks of Setup after its login).
  Status checkReady(const Api& handler) const;

  std::shared_ptr<State> state_;
};

// The expiry, creation TTL and renewal time of a token lookup record (see the algorithm in
// renew.cc); `renewPartRemaining` is AppRoleCreds::RenewPeriod.
Expires getExpires(const std::optional<Secret>& secret, double renewPartRemaining);

// "2024-01-31T13:45:00.5+00:00": the timestamp form of the renewal log entries (UTC).
std::string FormatTimestamp(std::chrono::system_clock::time_point t);
// Parses an RFC 3339 time with optional fraction (up to nine digits) and a "Z" or "+hh:mm" zone.
Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

}  // namespace varnhold::vaultapp

namespace varnhold::codec {

template <>
struct Record<vaultapp::AppRoleCreds> {
  static constexpr std::string_view kTypeName = "vaultapp.AppRoleCreds";
  static constexpr auto kFields = std::tuple{
      F(&vaultapp::AppRoleCreds::Mount, "Mount",
        {.json = "mount",
         .omitempty = true,
         .yaml = "Auth Mountpoint",
         .yaml_omitempty = true,
         .xml = "mount",
         .xml_form = XmlForm::kAttr,
         .xml_omitempty = true,
         .toml = "Mount",
         .validate = "omitempty"}),
      F(&vaultapp::AppRoleCreds::RoleID, "RoleID",
        {.json = "role_id",
         .yaml = "Role ID",
         .xml = "roleID",
         .xml_form = XmlForm::kAttr,
         .toml = "RoleID",
         .secret = true,
         .validate = "required,uuid"}),
      F(&vaultapp::AppRoleCreds::SecretID, "SecretID",
        {.json = "secret_id",
         .yaml = "Secret ID",
         .xml = "secretID",
         .xml_form = XmlForm::kAttr,
         .toml = "SecretID",
         .secret = true,
         .validate = "required,uuid"}),
      F(&vaultapp::AppRoleCreds::RenewPeriod, "RenewPeriod",
        {.json = "renew_period",
         .yaml = "Renew Period",
         .xml = "renewPeriod",
         .xml_form = XmlForm::kAttr,
         .toml = "RenewPeriod",
         .validate = "omitempty,gt=0,lt=1"}),
  };
};

template <>
struct Record<vaultapp::Client> {
  static constexpr std::string_view kTypeName = "vaultapp.Client";
  static constexpr auto kFields = std::tuple{
      F(&vaultapp::Client::BaseURL, "BaseURL",
        {.json = "base_url",
         .yaml = "Base URL",
         .xml = "baseUrl",
         .toml = "BaseURL",
         .validate = "required,http_url"}),
      F(&vaultapp::Client::AppRole, "AppRole",
        {.json = "approle",
         .yaml = "AppRole",
         .xml = "appRole",
         .toml = "AppRole",
         .validate = "required"}),
      F(&vaultapp::Client::MaxInFlight, "MaxInFlight",
        {.json = "max_in_flight",
         .omitempty = true,
         .yaml = "Max In Flight",
         .yaml_omitempty = true,
         .xml = "maxInFlight",
         .xml_omitempty = true,
         .toml = "MaxInFlight",
         .validate = "omitempty,gte=1,lte=1024"}),
      F(&vaultapp::Client::Timeout, "Timeout",
        {.json = "timeout",
         .omitempty = true,
         .yaml = "Timeout",
         .yaml_omitempty = true,
         .xml = "timeout",
         .xml_omitempty = true,
         .toml = "Timeout",
         .validate = "omitempty,gt=0"}),
  };
};

template <>
struct Record<vaultapp::Cert> {
  static constexpr std::string_view kTypeName = "vaultapp.Cert";
  static constexpr auto kFields = std::tuple{
      F(&vaultapp::Cert::Serial, "Serial", {.json = "serial", .yaml = "Serial", .xml = "serial"}),
      F(&vaultapp::Cert::Cert, "Cert", {.json = "cert", .yaml = "Certificate", .xml = "cert"}),
      F(&vaultapp::Cert::Issuers, "Issuers",
        {.json = "issuer_certs", .yaml = "Issuer/Signer/CA Certificates", .xml = "issuerCerts"}),
      F(&vaultapp::Cert::Root, "Root",
        {.json = "root_cert", .yaml = "Root Trust Certificate", .xml = "rootCert"}),
      F(&vaultapp::Cert::TrustChain, "TrustChain",
        {.json = "chained_certs", .yaml = "Chain of Trust Certificates", .xml = "chainedCerts"}),
      F(&vaultapp::Cert::ValidateChain, "ValidateChain",
        {.json = "chained_validation", .yaml = "Chain of Validation", .xml = "chainedValidation"}),
      F(&vaultapp::Cert::FullChain, "FullChain",
        {.json = "fullchain_certs", .yaml = "Full Certificate Chain", .xml = "fullchainCerts"}),
  };
};

}  // namespace varnhold::codec
