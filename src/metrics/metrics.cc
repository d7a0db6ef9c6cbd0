/*
 * Keeps process-wide Prometheus metrics in one static Set of relaxed atomics and turns them into
 * text-format exposition on demand. The Count*, Set* and Note* functions and the RAII types
 * UpstreamCall and Held update the Set, and most of them return at once while metrics are
 * disabled. Render reads every value without locking, so one scrape is not a single snapshot
 * across families. Only the build version string sits behind a mutex. Each label-value array is
 * indexed in step with the counter arrays, and Index converts an enum straight to that position.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <span>

namespace varnhold::metrics {
namespace detail {
// Starts false, so until Enable(true) every update that checks Enabled() returns early and Render
// reports zeros.
std::atomic<bool> enabled{false};
}  // namespace detail

namespace {

// Relaxed order is enough because each counter stands alone and no other data is published through
// it.
constexpr auto kRelaxed = std::memory_order_relaxed;

using Count = std::atomic<std::uint64_t>;
using Level = std::atomic<std::int64_t>;

// Upper bounds in seconds. A socket answer takes well under a millisecond from memory and up to
// the upstream time-outs on a miss; a minion's first lookup (keys and a certificate made in
// Vault) takes one to a few seconds, hence the steps of 1, 2, 3 and 5 s. An upstream request runs
// up to its time-out (30 s default).
constexpr std::array<double, 17> kQueryBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                 0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                                 1,      2,       3,      5,     30};
// The upstream bounds top out at 30 s, the same cap as the query bounds.
constexpr std::array<double, 13> kUpstreamBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                    0.25,  0.5,    1,     5,    15,    30};

// Buckets hold their own counts (not cumulative) so that one observation is one increment; the
// scrape adds them up, which also keeps _count equal to the +Inf bucket in every scrape.
template <std::size_t N>
class Histogram {
 public:
  // Holds a reference to the bounds, so the array must outlive the histogram; here every histogram
  // uses one of the namespace-scope constexpr arrays.
  explicit constexpr Histogram(const std::array<double, N>& bounds) : bounds_(bounds) {}

  // A value equal to a bound lands in that bound's bucket. For example, 0.0007 s against
  // kQueryBounds passes 0.0001, 0.00025 and 0.0005, stops at 0.001 and counts in bucket 3.
  // Anything above the last bound goes into bucket N, the +Inf bucket.
  void Observe(Clock::duration took) {
    const double s = std::chrono::duration<double>(took).count();
    std::size_t i = 0;
    while (i < N && s > bounds_[i]) ++i;
    buckets_[i].fetch_add(1, kRelaxed);
    // The sum is kept in whole nanoseconds so that it can be a plain integer atomic; a negative
    // duration adds zero. Render divides by 1e9 to get seconds.
    sum_ns_.fetch_add(static_cast<std::uint64_t>(std::max<Clock::rep>(
                          0, std::chrono::duration_cast<std::chrono::nanoseconds>(took).count())),
                      kRelaxed);
  }

  void Render(std::string& out, std::string_view name, std::string_view labels) const {
    const std::string sep = labels.empty() ? "" : ",";
    std::uint64_t total = 0;
    // The loop runs to i == N to include the +Inf bucket. The running total turns the per-bucket
    // counts into the cumulative le counts that the format expects.
    for (std::size_t i = 0; i <= N; ++i) {
      total += buckets_[i].load(kRelaxed);
      // fmt prints a double in its shortest form, so 0.0001 renders as "0.0001" and 1 renders as
      // "1".
      const std::string le = i < N ? fmt::format("{}", bounds_[i]) : "+Inf";
      fmt::format_to(std::back_inserter(out), "{}_bucket{{{}{}le=\"{}\"}} {}\n", name, labels, sep,
                     le, total);
    }
    // _sum and _count get braces only when there are labels, because the bucket lines always carry
    // le.
    const std::string braces = labels.empty() ? "" : fmt::format("{{{}}}", labels);
    fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n{}_count{} {}\n", name, braces,
                   static_cast<double>(sum_ns_.load(kRelaxed)) / 1e9, name, braces, total);
  }

 private:
  const std::array<double, N>& bounds_;
  // There is one bucket more than there are bounds; the last one is +Inf.
  std::array<Count, N + 1> buckets_{};
  Count sum_ns_{0};
};

// Each label array lists its values in the same order as its enum, because counters are indexed by
// Index(enum).
constexpr std::array<std::string_view, 4> kKinds = {"inventory", "roster", "other", "explain"};
constexpr std::array<std::string_view, 5> kQueryOutcomes = {"ok", "unknown_minion", "error",
                                                            "refused_peer", "bad_request"};
constexpr std::array<std::string_view, 3> kServices = {"netbox", "vault", "licences"};
constexpr std::array<std::string_view, 2> kMethods = {"read", "write"};
constexpr std::array<std::string_view, 8> kUpstreamOutcomes = {
    "2xx", "3xx", "denied", "not_found", "4xx", "5xx", "transport_error", "timeout"};
constexpr std::array<std::string_view, 2> kOkError = {"ok", "error"};
constexpr std::array<std::string_view, 11> kEventModels = {
    "device", "virtualmachine", "interface",   "vminterface", "ipaddress", "prefix",
    "site",   "tenant",         "tenantgroup", "other",       "unread"};
constexpr std::array<std::string_view, 3> kEventOutcomes = {"applied", "ignored", "refused"};

template <class E>
constexpr std::size_t Index(E e) {
  return static_cast<std::size_t>(e);
}
// Adding an enumerator after the last one without adding its label, or the reverse, stops the
// build here.
static_assert(Index(UpstreamOutcome::kTimeout) + 1 == kUpstreamOutcomes.size());
static_assert(Index(EventModel::kUnread) + 1 == kEventModels.size());
static_assert(Index(EventOutcome::kRefused) + 1 == kEventOutcomes.size());

// Groups written by different threads sit on cache lines of their own.
struct alignas(64) Queries {
  // Indexed as [kind][outcome], matching the nested loops in Render.
  std::array<std::array<Count, kQueryOutcomes.size()>, kKinds.size()> answered{};
  // Each histogram is listed explicitly because Histogram has no default constructor; the count
  // must equal kKinds.size().
  std::array<Histogram<kQueryBounds.size()>, kKinds.size()> latency{
      Histogram(kQueryBounds), Histogram(kQueryBounds), Histogram(kQueryBounds),
      Histogram(kQueryBounds)};
};

struct alignas(64) Cache {
  // Indexed by CacheEvent; CacheFamilies labels the slots hits, misses and joins, in that order.
  std::array<Count, 3> events{};
  Level entries{0};
};

struct alignas(64) UpstreamSet {
  // Indexed as [service][0 read, 1 write][outcome].
  std::array<std::array<std::array<Count, kUpstreamOutcomes.size()>, kMethods.size()>,
             kServices.size()>
      requests{};
  std::array<Histogram<kUpstreamBounds.size()>, kServices.size()> latency{
      Histogram(kUpstreamBounds), Histogram(kUpstreamBounds), Histogram(kUpstreamBounds)};
  // Raised by the UpstreamCall constructor and lowered in Done.
  std::array<Level, kServices.size()> in_flight{};
};

struct alignas(64) VaultSet {
  // Slot 0 counts ok and slot 1 counts error, the order of kOkError.
  std::array<Count, 2> logins{};
  std::array<Count, 2> renewals{};
  // Holds the absolute expiry in epoch seconds; Render subtracts the current time from it.
  Level expiry_s{0};
  std::atomic<bool> expiry_known{false};
  // Stays at -1 until a call to SetVaultSealed, which also happens through NoteVaultAnswer; while
  // it is -1, Render writes no sample.
  std::atomic<int> sealed{-1};  // -1: not known yet
  Count minions_created{0};
  std::array<Count, 2> certificates{};
  Count generated_secrets{0};
};

struct alignas(64) Process {
  Level connections{0};
  Level workers_busy{0};
  Level fetch_busy{0};
  std::array<Count, 2> reloads{};
  std::atomic<double> start_time{0};
};

struct alignas(64) Events {
  std::array<std::array<Count, kEventOutcomes.size()>, kEventModels.size()> received{};
  Count dropped{0};
};

// cache and shared use the same Cache layout and are rendered by the same CacheFamilies helper
// under different prefixes.
struct Set {
  Queries queries;
  Events events;
  Cache cache;
  Cache shared;
  UpstreamSet upstream;
  VaultSet vault;
  Process process;
  // Guards only version, the one field that is not atomic.
  std::mutex version_mu;
  std::string version = "unknown";
};

// The function-local static is built on its first call with thread-safe initialization, and every
// function here reaches the metrics through this accessor.
Set& All() {
  static Set set;
  return set;
}

// kFetchThread breaks out of the switch, and the return after it also covers any value that no
// case matches.
Level& HeldLevel(Held::What what) {
  Process& p = All().process;
  switch (what) {
    case Held::What::kConnection:
      return p.connections;
    case Held::What::kWorker:
      return p.workers_busy;
    case Held::What::kFetchThread:
      break;
  }
  return p.fetch_busy;
}

// Label values are ours, but the version comes from the build: escaped as the format wants.
std::string LabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    // Backslash, double quote and newline are escaped; for example, v1"x becomes v1\"x.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes the HELP and TYPE lines once per family, before any of its samples.
void Head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// labels is passed without braces, such as kind="roster"; an empty string gives a bare name.
template <class T>
void Sample(std::string& out, std::string_view name, std::string_view labels, T value) {
  if (labels.empty()) {
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
  } else {
    fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels, value);
  }
}

// One family whose single label runs over `values`.
void PerValue(std::string& out, std::string_view name, std::string_view type, std::string_view help,
              std::string_view label, std::span<const std::string_view> values,
              std::span<const Count> counts) {
  // counts[i] belongs to values[i], so counts must hold at least values.size() entries.
  Head(out, name, type, help);
  for (std::size_t i = 0; i < values.size(); ++i) {
    Sample(out, name, fmt::format("{}=\"{}\"", label, values[i]), counts[i].load(kRelaxed));
  }
}

// A cache's event counters (hits, misses, joins: `prefix`_hits_total ...) and its entry gauge
// (`prefix`_entries); `help` in that order.
void CacheFamilies(std::string& out, std::string_view prefix, const Cache& cache,
                   const std::array<std::string_view, 4>& help) {
  // Positions 0 to 2 match Cache::events, and help[3] describes the entries gauge.
  constexpr std::array<std::string_view, 3> events = {"hits_total", "misses_total", "joins_total"};
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string name = fmt::format("{}_{}", prefix, events[i]);
    Head(out, name, "counter", help[i]);
    Sample(out, name, "", cache.events[i].load(kRelaxed));
  }
  const std::string name = fmt::format("{}_entries", prefix);
  Head(out, name, "gauge", help[3]);
  Sample(out, name, "", cache.entries.load(kRelaxed));
}

}  // namespace

// Each call with true records the start time again; a call with false keeps every value and only
// stops updates.
void Enable(bool on) {
  if (on) {
    All().process.start_time.store(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
        kRelaxed);
  }
  detail::enabled.store(on, kRelaxed);
}

void SetBuildVersion(std::string version) {
  std::lock_guard lock(All().version_mu);
  All().version = std::move(version);
}

void CountQuery(QueryKind kind, QueryOutcome outcome, Clock::time_point start,
                Clock::time_point end) {
  // A default (epoch) start counts the query but records no latency.
  if (!Enabled()) return;
  Queries& q = All().queries;
  q.answered[Index(kind)][Index(outcome)].fetch_add(1, kRelaxed);
  if (start != Clock::time_point{}) q.latency[Index(kind)].Observe(end - start);
}

void CountCache(CacheEvent event) {
  if (Enabled()) All().cache.events[Index(event)].fetch_add(1, kRelaxed);
}

void SetCacheEntries(std::size_t entries) {
  if (Enabled()) All().cache.entries.store(static_cast<std::int64_t>(entries), kRelaxed);
}

void CountSharedCache(CacheEvent event) {
  if (Enabled()) All().shared.events[Index(event)].fetch_add(1, kRelaxed);
}

void SetSharedCacheEntries(std::size_t entries) {
  if (Enabled()) All().shared.entries.store(static_cast<std::int64_t>(entries), kRelaxed);
}

void CountReload(bool ok) {
  if (Enabled()) All().process.reloads[ok ? 0 : 1].fetch_add(1, kRelaxed);
}

void CountEvent(EventModel model, EventOutcome outcome) {
  if (Enabled()) All().events.received[Index(model)][Index(outcome)].fetch_add(1, kRelaxed);
}

void CountDroppedRecords(std::size_t n) {
  if (Enabled()) All().events.dropped.fetch_add(n, kRelaxed);
}

// The on/off choice is made once, here: a call started while disabled is never counted, even if
// metrics turn on before Done, which keeps in_flight balanced.
UpstreamCall::UpstreamCall(Upstream service, bool write)
    : service_(Enabled() ? service : Upstream::kNone), write_(write) {
  if (service_ == Upstream::kNone) return;
  start_ = Clock::now();
  // Index minus one maps the services after kNone onto positions in kServices.
  All().upstream.in_flight[Index(service_) - 1].fetch_add(1, kRelaxed);
}

UpstreamCall::~UpstreamCall() {
  // A call dropped without Done is counted as a transport error.
  if (!done_) Done(UpstreamOutcome::kTransportError);
}

void UpstreamCall::Done(UpstreamOutcome outcome) {
  // Done counts a call only once, so the destructor's call after an explicit Done does nothing.
  if (done_) return;
  done_ = true;
  if (service_ == Upstream::kNone) return;
  UpstreamSet& u = All().upstream;
  const std::size_t s = Index(service_) - 1;
  u.requests[s][write_ ? 1 : 0][Index(outcome)].fetch_add(1, kRelaxed);
  u.latency[s].Observe(Clock::now() - start_);
  u.in_flight[s].fetch_sub(1, kRelaxed);
}

// For example, 403 gives kDenied, 429 gives k4xx and 503 gives k5xx. Any status from 500 up is
// counted as k5xx.
UpstreamOutcome OutcomeOfStatus(int status) {
  if (status >= 200 && status < 300) return UpstreamOutcome::k2xx;
  if (status == 401 || status == 403) return UpstreamOutcome::kDenied;
  if (status == 404) return UpstreamOutcome::kNotFound;
  if (status >= 400 && status < 500) return UpstreamOutcome::k4xx;
  if (status >= 500) return UpstreamOutcome::k5xx;
  // Every other status falls through to here, including 0, negative values and codes between 300
  // and 399.
  return UpstreamOutcome::k3xx;  // 1xx and 3xx: neither is followed here
}

void CountVaultLogin(bool ok) {
  if (Enabled()) All().vault.logins[ok ? 0 : 1].fetch_add(1, kRelaxed);
}

void CountVaultRenewal(bool ok) {
  if (Enabled()) All().vault.renewals[ok ? 0 : 1].fetch_add(1, kRelaxed);
}

void SetVaultTokenExpiry(std::chrono::system_clock::time_point expiry) {
  if (!Enabled()) return;
  VaultSet& v = All().vault;
  v.expiry_s.store(
      std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count(),
      kRelaxed);
  v.expiry_known.store(true, kRelaxed);
}

void SetVaultSealed(bool sealed) {
  if (Enabled()) All().vault.sealed.store(sealed ? 1 : 0, kRelaxed);
}

void NoteVaultAnswer(std::string_view path, int status, std::string_view body) {
  if (!Enabled()) return;
  // Only a 503 whose body carries that exact text marks Vault as sealed; any other 503 leaves the
  // gauge as it was.
  if (status == 503 && body.find("Vault is sealed") != std::string_view::npos) {
    SetVaultSealed(true);
  } else if (status >= 200 && status < 300 && !path.ends_with("sys/seal-status") &&
             !path.ends_with("sys/init")) {
    SetVaultSealed(false);
  }
}

void CountMinionCreated() {
  if (Enabled()) All().vault.minions_created.fetch_add(1, kRelaxed);
}

void CountCertificate(Certificate how) {
  if (Enabled()) All().vault.certificates[Index(how)].fetch_add(1, kRelaxed);
}

void CountGeneratedSecrets(std::size_t n) {
  if (Enabled()) All().vault.generated_secrets.fetch_add(n, kRelaxed);
}

// held_ records whether this object raised the gauge, so Release lowers it only in that case, even
// if metrics were switched on later.
Held::Held(What what) : what_(what), held_(Enabled()) {
  if (held_) HeldLevel(what_).fetch_add(1, kRelaxed);
}

// The object first lowers its own gauge if it holds one, then takes over the other's hold, and the
// source no longer holds anything.
Held& Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    Release();
    what_ = other.what_;
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void Held::Release() {
  if (held_) HeldLevel(what_).fetch_sub(1, kRelaxed);
  held_ = false;
}

// Families come out in a fixed order, and every label combination gets a sample, zeros included.
std::string Render() {
  Set& all = All();
  std::string out;
  // The buffer is reserved up front because the families together make several hundred lines.
  out.reserve(16 * 1024);

  Head(out, "varnhold_queries_total", "counter",
       "Queries answered on the socket, by kind and outcome.");
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    for (std::size_t o = 0; o < kQueryOutcomes.size(); ++o) {
      Sample(out, "varnhold_queries_total",
             fmt::format("kind=\"{}\",outcome=\"{}\"", kKinds[k], kQueryOutcomes[o]),
             all.queries.answered[k][o].load(kRelaxed));
    }
  }
  Head(out, "varnhold_query_duration_seconds", "histogram",
       "Time from a query's arrival to its answer, by kind.");
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    all.queries.latency[k].Render(out, "varnhold_query_duration_seconds",
                                  fmt::format("kind=\"{}\"", kKinds[k]));
  }

  CacheFamilies(out, "varnhold_cache", all.cache,
                {"Record lookups answered from the cache.", "Record lookups that asked the source.",
                 "Record lookups that joined a lookup of the same minion already in flight.",
                 "Records kept in the cache."});
  CacheFamilies(out, "varnhold_shared_cache", all.shared,
                {"Requests for shared objects answered from the shared-object cache.",
                 "Requests for shared objects sent to the service.",
                 "Requests for shared objects that joined the same request already in flight.",
                 "Answers kept in the shared-object cache."});

  Head(out, "varnhold_upstream_requests_total", "counter",
       "HTTP requests to NetBox, Vault and the licence service, by service, method class and "
       "outcome.");
  for (std::size_t s = 0; s < kServices.size(); ++s) {
    for (std::size_t m = 0; m < kMethods.size(); ++m) {
      for (std::size_t o = 0; o < kUpstreamOutcomes.size(); ++o) {
        Sample(out, "varnhold_upstream_requests_total",
               fmt::format("service=\"{}\",method=\"{}\",outcome=\"{}\"", kServices[s], kMethods[m],
                           kUpstreamOutcomes[o]),
               all.upstream.requests[s][m][o].load(kRelaxed));
      }
    }
  }
  Head(out, "varnhold_upstream_request_duration_seconds", "histogram",
       "Duration of HTTP requests to an upstream service.");
  for (std::size_t s = 0; s < kServices.size(); ++s) {
    all.upstream.latency[s].Render(out, "varnhold_upstream_request_duration_seconds",
                                   fmt::format("service=\"{}\"", kServices[s]));
  }
  Head(out, "varnhold_upstream_requests_in_flight", "gauge",
       "HTTP requests to an upstream service running now.");
  for (std::size_t s = 0; s < kServices.size(); ++s) {
    Sample(out, "varnhold_upstream_requests_in_flight", fmt::format("service=\"{}\"", kServices[s]),
           all.upstream.in_flight[s].load(kRelaxed));
  }

  VaultSet& v = all.vault;
  PerValue(out, "varnhold_vault_logins_total", "counter", "AppRole logins to Vault, by outcome.",
           "outcome", kOkError, v.logins);
  PerValue(out, "varnhold_vault_token_renewals_total", "counter",
           "Renewals of the Vault token, by outcome.", "outcome", kOkError, v.renewals);
  Head(out, "varnhold_vault_token_expiry_seconds", "gauge",
       "Seconds until the Vault token expires, as last looked up.");
  // Until an expiry is set, the family has only its HELP and TYPE lines.
  if (v.expiry_known.load(kRelaxed)) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The value turns negative once the token has expired.
    Sample(out, "varnhold_vault_token_expiry_seconds", "", v.expiry_s.load(kRelaxed) - now);
  }
  Head(out, "varnhold_vault_sealed", "gauge", "1 when Vault last answered that it is sealed.");
  if (const int sealed = v.sealed.load(kRelaxed); sealed >= 0) {
    Sample(out, "varnhold_vault_sealed", "", sealed);
  }
  Head(out, "varnhold_vault_minions_created_total", "counter",
       "Minion entries the server created in Vault.");
  Sample(out, "varnhold_vault_minions_created_total", "", v.minions_created.load(kRelaxed));
  // Position i of v.certificates is labelled cert_ways[i].
  constexpr std::array<std::string_view, 2> cert_ways = {"issued", "signed"};
  PerValue(out, "varnhold_vault_certificates_total", "counter",
           "Certificates the server had Vault issue or sign.", "how", cert_ways, v.certificates);
  Head(out, "varnhold_vault_generated_secrets_total", "counter",
       "Passwords and other secrets the server generated.");
  Sample(out, "varnhold_vault_generated_secrets_total", "", v.generated_secrets.load(kRelaxed));

  Head(out, "varnhold_events_total", "counter",
       "NetBox webhook requests, by the changed object's model and outcome.");
  for (std::size_t m = 0; m < kEventModels.size(); ++m) {
    for (std::size_t o = 0; o < kEventOutcomes.size(); ++o) {
      Sample(out, "varnhold_events_total",
             fmt::format("model=\"{}\",outcome=\"{}\"", kEventModels[m], kEventOutcomes[o]),
             all.events.received[m][o].load(kRelaxed));
    }
  }
  Head(out, "varnhold_event_dropped_records_total", "counter",
       "Cached records dropped because a NetBox webhook announced a change they were built from.");
  Sample(out, "varnhold_event_dropped_records_total", "", all.events.dropped.load(kRelaxed));

  Process& p = all.process;
  Head(out, "varnhold_open_connections", "gauge", "Socket connections open now.");
  Sample(out, "varnhold_open_connections", "", p.connections.load(kRelaxed));
  Head(out, "varnhold_workers_busy", "gauge", "Socket worker threads busy now.");
  Sample(out, "varnhold_workers_busy", "", p.workers_busy.load(kRelaxed));
  Head(out, "varnhold_fetch_threads_busy", "gauge", "Fetch threads busy with a lookup now.");
  Sample(out, "varnhold_fetch_threads_busy", "", p.fetch_busy.load(kRelaxed));
  PerValue(out, "varnhold_config_reloads_total", "counter", "Configuration reloads, by outcome.",
           "outcome", kOkError, p.reloads);
  Head(out, "varnhold_build_info", "gauge", "The server's build; the version is a label.");
  {
    std::lock_guard lock(all.version_mu);
    // The value is always 1; the version travels as an escaped label, read under the mutex.
    Sample(out, "varnhold_build_info", fmt::format("version=\"{}\"", LabelValue(all.version)), 1);
  }
  Head(out, "varnhold_start_time_seconds", "gauge",
       "When the server started, in seconds since the epoch.");
  // Reads 0 until Enable(true) has run.
  Sample(out, "varnhold_start_time_seconds", "", p.start_time.load(kRelaxed));
  return out;
}

}  // namespace varnhold::metrics
