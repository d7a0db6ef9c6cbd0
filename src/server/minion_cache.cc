/*
 * Puts a keeping, shared-lookup layer over a MinionSource with platform::SingleFlightCache. Fetch
 * answers from TryGet when it can. Otherwise it joins a flight or starts one whose Get runs as a
 * FetchPool job. Records from a Get or a search pass through Remember, which fills the
 * minion/object maps that Forget uses to find the records a change concerns. SearchRecords gives a
 * source's own search the same reuse and keeping, tied to the generation taken in ForSearch. Jobs
 * and searches capture shared_from_this, so the cache must be held by a shared_ptr.
 */
#include "server/minion_cache.h"

#include <exception>

#include "metrics/metrics.h"
#include "server/log_text.h"
#include "server/record_refs.h"

namespace varnhold::server {
namespace {

// Any event other than hit and join is counted as a miss.
metrics::CacheEvent MetricOf(platform::SingleFlightCache<MinionEntryPtr>::Event e) {
  using Event = platform::SingleFlightCache<MinionEntryPtr>::Event;
  return e == Event::kHit    ? metrics::CacheEvent::kHit
         : e == Event::kJoin ? metrics::CacheEvent::kJoin
                             : metrics::CacheEvent::kMiss;
}

}  // namespace

class MinionCache::SearchRecords final : public KeptRecords {
 public:
  SearchRecords(std::shared_ptr<MinionCache> cache, std::uint64_t generation)
      : cache_(std::move(cache)), generation_(generation) {}

  std::optional<MinionEntryPtr> TryGet(std::string_view id) const override {
    return cache_->TryGet(id);
  }
  void Keep(const MinionEntryPtr& entry) override {
    if (!entry) return;
    cache_->Remember(*entry);
    // Remember runs before Put, so a Forget that finds the record kept also finds its objects.
    // ForSearch's generation makes a Clear after it keep the record out.
    cache_->records_.Put(entry->id, entry, generation_);
  }

 private:
  std::shared_ptr<MinionCache> cache_;
  std::uint64_t generation_;
};

MinionCache::MinionCache(std::shared_ptr<const MinionSource> source, std::chrono::milliseconds ttl,
                         FetchPool* pool, platform::Logger* log, std::chrono::milliseconds stale,
                         Now now)
    : source_(std::move(source)),
      pool_(pool),
      log_(log ? log : &platform::Null()),
      records_(Records::Options{
          .ttl = ttl,
          .stale = stale,
          .now = now,
          .thrown =
              [log = log_](const std::string& id, const std::string& what) {
                // A throw from Get is logged with its text, and the waiters get only this generic
                // error.
                log->Err("server.MinionCache.Fetch: Looking up '{}' failed: {}", ForLog(id), what);
                return Error::New("internal error while looking up the minion");
              },
          .stale_used =
              [log = log_](const std::string& id, Clock::duration age, const Error& why) {
                log->Warning(
                    "server.MinionCache.Fetch: Answering a stale record of '{}', assembled {} s "
                    "ago: looking it up failed: {}",
                    ForLog(id), std::chrono::duration_cast<std::chrono::seconds>(age).count(),
                    why.Text());
              },
          .counted = [](std::size_t kept) { metrics::SetCacheEntries(kept); },
      }) {
  metrics::SetCacheEntries(0);  // a reload starts on a new cache, with no fresh record
}

std::optional<MinionEntryPtr> MinionCache::TryGet(std::string_view id) const {
  // A source that answers from memory is asked first, and its answer is not put into records_.
  if (auto at_hand = source_->TryGet(id)) return at_hand;
  return records_.Fresh(id);
}

void MinionCache::Fetch(std::string_view id, Done done) {
  if (auto at_hand = TryGet(id)) {
    metrics::CountCache(metrics::CacheEvent::kHit);
    done(*at_hand);
    return;
  }
  // Ask registers done as a waiter and returns a flight only when this caller must start the
  // lookup. The wrapper logs a throw from done instead of letting it reach the thread that
  // completes the flight.
  auto asked = records_.Ask(id, [log = log_, id = std::string(id),
                                 done = std::move(done)](const Result<MinionEntryPtr>& r) {
    try {
      done(r);
    } catch (const std::exception& e) {
      log->Err("server.MinionCache.Fetch: Answering a request for '{}' failed: {}", ForLog(id),
               e.what());
    }
  });
  metrics::CountCache(MetricOf(asked.event));
  if (!asked.flight) return;
  // Shared by the job and its drop: whichever comes first answers the waiters.
  auto flight = std::make_shared<Records::Flight>(std::move(*asked.flight));
  bool queued = false;
  try {
    queued = pool_->Submit(
        [self = shared_from_this(), flight] {
          flight->Run(
              [&] {
                auto got = self->source_->Get(flight->Key());
                if (got && *got) self->Remember(**got);
                return got;
              },
              [](const MinionEntryPtr& entry) {
                // The source no longer knows the minion: its old record is no stand-in.
                return entry ? Records::Keeping::kKeep : Records::Keeping::kForget;
              });
        },
        [flight](const Error& why) { flight->Complete(Fail(why)); });
  } catch (...) {
    queued = false;  // no memory for the job: answered below like a full queue
  }
  // The job was refused or could not be allocated. The flight is completed here so its waiters are
  // answered (busy, or a stale record within the window) instead of waiting forever.
  if (!queued) {
    log_->Warning("server.MinionCache.Fetch: No room to look up '{}'.", ForLog(flight->Key()));
    flight->Complete(Fail(Error::New("server busy, try again later")));
  }
}

std::shared_ptr<KeptRecords> MinionCache::ForSearch() {
  return std::make_shared<SearchRecords>(shared_from_this(), records_.Generation());
}

void MinionCache::Clear() { records_.Clear(); }

void MinionCache::Remember(const MinionEntry& entry) {
  if (!track_changes_ || !entry.record) return;
  // RecordRefs runs before the lock, so the lock covers only the map updates.
  std::vector<std::string> refs = RecordRefs(*entry.record);
  std::lock_guard lock(refs_mu_);
  auto& mine = refs_of_[entry.id];
  // First unlinks the minion from its previous record's objects, erasing objects left with no
  // users. Example: refs {site:1, prefix:3} followed by {site:1} leaves prefix:3 without this ID.
  for (const std::string& old : mine) {
    if (auto it = users_of_.find(old); it != users_of_.end()) {
      it->second.erase(entry.id);
      if (it->second.empty()) users_of_.erase(it);
    }
  }
  for (const std::string& ref : refs) users_of_[ref].insert(entry.id);
  mine = std::move(refs);
}

std::size_t MinionCache::Forget(const Change& change) {
  // Before the look-up below: a record kept after it comes from a lookup that started later.
  if (change.unnamed) records_.Supersede();
  // The set removes duplicates, so a minion named and also reached through an object is dropped
  // and counted once.
  std::set<std::string, std::less<>> ids(change.minions.begin(), change.minions.end());
  {
    std::lock_guard lock(refs_mu_);
    for (const std::string& ref : change.refs) {
      if (auto it = users_of_.find(ref); it != users_of_.end()) {
        ids.insert(it->second.begin(), it->second.end());
      }
    }
  }
  std::size_t dropped = 0;
  // Only IDs whose Drop reports a removal count. Example: minions {zzz} with nothing kept gives 0.
  for (const std::string& id : ids) dropped += records_.Drop(id) ? 1u : 0u;
  return dropped;
}

void MinionCache::CarryOver(const MinionCache& previous) { records_.AdoptStale(previous.records_); }

}  // namespace varnhold::server
