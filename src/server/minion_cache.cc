#include "server/minion_cache.h"

#include <algorithm>
#include <exception>

#include "metrics/metrics.h"
#include "server/log_text.h"

namespace varnhold::server {

class MinionCache::SearchRecords final : public KeptRecords {
 public:
  SearchRecords(std::shared_ptr<MinionCache> cache, std::uint64_t generation)
      : cache_(std::move(cache)), generation_(generation) {}

  std::optional<MinionEntryPtr> TryGet(std::string_view id) const override {
    return cache_->TryGet(id);
  }
  void Keep(const MinionEntryPtr& entry) override {
    std::lock_guard lock(cache_->mu_);
    if (entry) cache_->KeepLocked(entry->id, entry, generation_);
  }

 private:
  std::shared_ptr<MinionCache> cache_;
  std::uint64_t generation_;
};

MinionCache::MinionCache(std::shared_ptr<const MinionSource> source, std::chrono::milliseconds ttl,
                         FetchPool* pool, platform::Logger* log, std::chrono::milliseconds stale,
                         Now now)
    : source_(std::move(source)),
      ttl_(std::max(ttl, std::chrono::milliseconds(0))),
      stale_(std::max(stale, std::chrono::milliseconds(0))),
      now_(now),
      pool_(pool),
      log_(log ? log : &platform::Null()) {
  metrics::SetCacheEntries(0);  // a reload starts on a new, empty cache
}

std::optional<MinionEntryPtr> MinionCache::TryGet(std::string_view id) const {
  if (auto at_hand = source_->TryGet(id)) return at_hand;
  if (ttl_.count() <= 0) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = kept_.find(id);
  if (it == kept_.end() || it->second.expires <= now_()) return std::nullopt;
  return it->second.entry;
}

void MinionCache::Fetch(std::string_view id, Done done) {
  if (auto at_hand = TryGet(id)) {
    metrics::CountCache(metrics::CacheEvent::kHit);
    done(*at_hand);
    return;
  }
  std::shared_ptr<Flight> flight;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = flights_.find(id); it != flights_.end()) {
      it->second->waiters.push_back(std::move(done));
      metrics::CountCache(metrics::CacheEvent::kJoin);
      return;
    }
    metrics::CountCache(metrics::CacheEvent::kMiss);
    flight = std::make_shared<Flight>();
    flight->waiters.push_back(std::move(done));
    flights_.emplace(std::string(id), flight);
    generation = generation_;
  }
  std::string key(id);
  bool queued = false;
  try {
    queued = pool_->Submit([self = shared_from_this(), key, flight, generation] {
      Result<MinionEntryPtr> result;
      try {
        result = self->source_->Get(key);
      } catch (const std::exception& e) {
        self->log_->Err("server.MinionCache.Fetch: Looking up '{}' failed: {}", ForLog(key),
                        e.what());
        result = Fail(Error::New("internal error while looking up the minion"));
      }
      self->Finish(key, flight, result, generation);
    });
  } catch (const std::exception&) {
    queued = false;  // no memory for the job: answered below like a full queue
  }
  if (!queued) {
    log_->Warning("server.MinionCache.Fetch: No room to look up '{}'.", ForLog(key));
    Finish(key, flight, Fail(Error::New("server busy, try again later")), generation);
  }
}

void MinionCache::Finish(const std::string& id, const std::shared_ptr<Flight>& flight,
                         Result<MinionEntryPtr> result, std::uint64_t generation) {
  std::vector<Done> waiters;
  {
    std::lock_guard lock(mu_);
    if (auto it = flights_.find(id); it != flights_.end() && it->second == flight) {
      flights_.erase(it);
    }
    waiters.swap(flight->waiters);
    if (result) {
      KeepLocked(id, *result, generation);
    } else if (MinionEntryPtr stale = StaleLocked(id, result.error())) {
      result = std::move(stale);
    }
  }
  for (auto& w : waiters) {
    try {
      w(result);
    } catch (const std::exception& e) {
      log_->Err("server.MinionCache.Fetch: Answering a request for '{}' failed: {}", ForLog(id),
                e.what());
    }
  }
}

void MinionCache::KeepLocked(const std::string& id, const MinionEntryPtr& entry,
                             std::uint64_t generation) {
  if (ttl_.count() <= 0 && stale_.count() <= 0) return;
  if (entry == nullptr || generation != generation_) return;
  const auto now = now_();
  kept_[id] = Kept{entry, now, now + ttl_};
  if (kept_.size() >= sweep_at_) SweepLocked(now);
  metrics::SetCacheEntries(kept_.size());
}

MinionEntryPtr MinionCache::StaleLocked(const std::string& id, const Error& why) {
  if (stale_.count() <= 0) return nullptr;
  auto it = kept_.find(id);
  const auto now = now_();
  if (it == kept_.end() || it->second.expires + stale_ <= now) return nullptr;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.fetched);
  log_->Warning(
      "server.MinionCache.Fetch: Answering a stale record of '{}', assembled {} s ago: looking "
      "it up failed: {}",
      ForLog(id), age.count(), why.Text());
  return it->second.entry;
}

void MinionCache::SweepLocked(Clock::time_point now) {
  std::erase_if(kept_, [&](const auto& kv) { return kv.second.expires + stale_ <= now; });
  sweep_at_ = std::max<std::size_t>(1024, kept_.size() * 2);
}

std::shared_ptr<KeptRecords> MinionCache::ForSearch() {
  std::lock_guard lock(mu_);
  return std::make_shared<SearchRecords>(shared_from_this(), generation_);
}

void MinionCache::Clear() {
  std::lock_guard lock(mu_);
  kept_.clear();
  metrics::SetCacheEntries(0);
  flights_.clear();
  ++generation_;
  sweep_at_ = 1024;
}

}  // namespace varnhold::server
