// What the server is doing, counted for Prometheus: queries, the record cache, requests to the
// upstream services, the Vault session, what the server wrote to Vault, and the process itself.
//
// Every count is a relaxed atomic in one process-wide set, so a hook in the socket, cache, HTTP
// or Vault code is a single call with no lock and no allocation. Counting is off until `Enable`
// (the server turns it on when `metrics_listen` is set); while it is off every hook returns at
// once. `Render` writes the whole set in the Prometheus text format (version 0.0.4).
//
// Labels come only from the small enums below: never a minion ID, a pattern, a URL or anything
// a client sends.
//
// Thread-safety: every function may be called from any thread at any time; `Enable` and
// `SetBuildVersion` belong at start, before the threads that count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnhold::metrics {

enum class QueryKind : std::uint8_t { kInventory, kRoster, kOther, kExplain };
enum class QueryOutcome : std::uint8_t { kOk, kUnknownMinion, kError, kRefusedPeer, kBadRequest };
enum class CacheEvent : std::uint8_t { kHit, kMiss, kJoin };
// The upstream service an HTTP client talks to; kNone is not counted.
enum class Upstream : std::uint8_t { kNone, kNetbox, kVault, kLicences };
// A 4xx answer is split by what it says: 401 and 403 refuse the server's credentials or its
// policy (a failure wherever a token is configured), 404 is an answer ("nothing there": an empty
// Vault folder, a secret not made yet), and every other 4xx (400, 409, 429...) stays k4xx.
enum class UpstreamOutcome : std::uint8_t {
  k2xx,
  k3xx,
  kDenied,
  kNotFound,
  k4xx,
  k5xx,
  kTransportError,
  kTimeout
};
enum class Certificate : std::uint8_t { kIssued, kSigned };
// The model of a NetBox change announced by a webhook: the models records are built from,
// kOther for any other, kUnread for a request refused before its body was trusted.
enum class EventModel : std::uint8_t {
  kDevice,
  kVirtualMachine,
  kInterface,
  kVmInterface,
  kIpAddress,
  kPrefix,
  kSite,
  kTenant,
  kTenantGroup,
  kOther,
  kUnread
};
// Applied: the records it concerns were dropped; ignored: a model no record is built from;
// refused: a request turned away (bad signature, too large, malformed, wrong path or method).
enum class EventOutcome : std::uint8_t { kApplied, kIgnored, kRefused };
// Threads whose busy count is kept.
enum class Busy : std::uint8_t { kWorkers, kFetchThreads };

namespace detail {
extern std::atomic<bool> enabled;
}  // namespace detail

inline bool Enabled() { return detail::enabled.load(std::memory_order_relaxed); }
// Turns counting on or off; on also records the start time.
void Enable(bool on);
// The version shown as the label of varnhold_build_info.
void SetBuildVersion(std::string version);

using Clock = std::chrono::steady_clock;
// The start of something timed; a zero time point when counting is off (nothing is read).
inline Clock::time_point Start() { return Enabled() ? Clock::now() : Clock::time_point{}; }

// One answered query (or refused peer) and, when `start` is set, how long it took (until `end`,
// which only tests give).
void CountQuery(QueryKind kind, QueryOutcome outcome, Clock::time_point start,
                Clock::time_point end = Clock::now());
void CountCache(CacheEvent event);
void SetCacheEntries(std::size_t entries);
// The same for the cache of objects that many minions share (NetBox sites, Vault pillars...).
void CountSharedCache(CacheEvent event);
void SetSharedCacheEntries(std::size_t entries);
// One configuration reload.
void CountReload(bool ok);
// One webhook request, and the records a change dropped.
void CountEvent(EventModel model, EventOutcome outcome);
void CountDroppedRecords(std::size_t n);

// One HTTP request to an upstream service: counted in flight from construction, and by outcome
// and duration at `Done`. A call never finished counts as a transport error.
class UpstreamCall {
 public:
  UpstreamCall(Upstream service, bool write);
  ~UpstreamCall();
  UpstreamCall(const UpstreamCall&) = delete;
  UpstreamCall& operator=(const UpstreamCall&) = delete;
  void Done(UpstreamOutcome outcome);

 private:
  Upstream service_;
  bool write_;
  bool done_ = false;
  Clock::time_point start_;
};
// The outcome of an HTTP status: its class, with 401/403 and 404 on their own.
UpstreamOutcome OutcomeOfStatus(int status);

void CountVaultLogin(bool ok);
void CountVaultRenewal(bool ok);
// When the session's token expires (seconds since the epoch); shown as seconds left at a scrape.
void SetVaultTokenExpiry(std::chrono::system_clock::time_point expiry);
void SetVaultSealed(bool sealed);
// Any answer of Vault: 503 "Vault is sealed" marks it sealed, a 2xx answer (other than of the
// seal-status and init endpoints, which answer while sealed) marks it unsealed.
void NoteVaultAnswer(std::string_view path, int status, std::string_view body);
void CountMinionCreated();
void CountCertificate(Certificate how);
void CountGeneratedSecrets(std::size_t n);

// A connection open (or a thread busy) for the life of the object; movable, counted once.
class Held {
 public:
  enum class What : std::uint8_t { kConnection, kWorker, kFetchThread };
  explicit Held(What what);
  ~Held() { Release(); }
  Held(Held&& other) noexcept : what_(other.what_), held_(other.held_) { other.held_ = false; }
  Held& operator=(Held&& other) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  void Release();
  What what_;
  bool held_;
};

// Every metric in the text exposition format, version 0.0.4.
std::string Render();
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace varnhold::metrics
