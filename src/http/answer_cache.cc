#include "http/answer_cache.h"

#include <algorithm>
#include <exception>

#include "metrics/metrics.h"

namespace varnhold::http {
namespace {

bool Keepable(Sharing sharing, const Result<Response>& answer) {
  if (!answer) return false;
  if (answer->Ok()) return sharing != Sharing::kOwn;
  return answer->status == 404 && sharing == Sharing::kSharedOrAbsent;
}

}  // namespace

AnswerCache::AnswerCache(std::chrono::milliseconds ttl) : ttl_(ttl) {
  metrics::SetSharedCacheEntries(0);  // a reload starts on a new, empty cache
}

Result<Response> AnswerCache::Get(const std::string& key, Sharing sharing, const Fetch& fetch) {
  std::shared_ptr<Flight> flight;
  std::uint64_t generation = 0;
  {
    std::unique_lock lock(mu_);
    if (auto it = kept_.find(key); it != kept_.end() && it->second.expires > Clock::now()) {
      metrics::CountSharedCache(metrics::CacheEvent::kHit);
      Response answer = it->second.answer;
      answer.shared = true;
      return answer;
    }
    if (auto it = flights_.find(key); it != flights_.end()) {
      metrics::CountSharedCache(metrics::CacheEvent::kJoin);
      const std::shared_ptr<Flight> joined = it->second;
      landed_.wait(lock, [&] { return joined->done; });
      Result<Response> answer = *joined->answer;
      if (answer) answer->shared = true;
      return answer;
    }
    metrics::CountSharedCache(metrics::CacheEvent::kMiss);
    flight = std::make_shared<Flight>();
    flights_.emplace(key, flight);
    generation = generation_;
  }

  Result<Response> answer;
  try {
    answer = fetch();
  } catch (const std::exception& e) {
    answer = Fail(Error::New(std::string("fetching a shared answer failed: ") + e.what()));
  }

  {
    std::lock_guard lock(mu_);
    if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) {
      flights_.erase(it);
    }
    if (generation == generation_ && Keepable(sharing, answer)) {
      const auto now = Clock::now();
      kept_.insert_or_assign(key, Kept{*answer, now + ttl_});
      if (kept_.size() >= sweep_at_) SweepLocked(now);
      CountEntriesLocked();
    }
    flight->answer = answer;
    flight->done = true;
  }
  landed_.notify_all();
  return answer;
}

void AnswerCache::SweepLocked(Clock::time_point now) {
  std::erase_if(kept_, [&](const auto& kv) { return kv.second.expires <= now; });
  sweep_at_ = std::max<std::size_t>(1024, kept_.size() * 2);
}

void AnswerCache::CountEntriesLocked() const { metrics::SetSharedCacheEntries(kept_.size()); }

void AnswerCache::Clear() {
  std::lock_guard lock(mu_);
  kept_.clear();
  // A fetch in flight still answers those waiting for it, but later callers start their own.
  flights_.clear();
  ++generation_;
  sweep_at_ = 1024;
  CountEntriesLocked();
}

std::size_t AnswerCache::Size() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

}  // namespace varnhold::http
