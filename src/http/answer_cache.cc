#include "http/answer_cache.h"

#include <future>
#include <memory>

#include "metrics/metrics.h"

namespace varnhold::http {
namespace {

using Kept = std::shared_ptr<const Response>;
using Answers = platform::SingleFlightCache<Kept>;

Answers::Keeping Keepable(Sharing sharing, const Kept& answer) {
  const bool keep = answer->Ok() ? sharing != Sharing::kOwn
                                 : answer->status == 404 && sharing == Sharing::kSharedOrAbsent;
  return keep ? Answers::Keeping::kKeep : Answers::Keeping::kSkip;
}

// The caller's own copy of a kept or fetched answer.
Result<Response> Copy(const Result<Kept>& answer, bool shared) {
  if (!answer) return Fail(answer.error());
  Response copy = **answer;
  copy.shared = shared;
  return copy;
}

metrics::CacheEvent MetricOf(Answers::Event e) {
  return e == Answers::Event::kHit    ? metrics::CacheEvent::kHit
         : e == Answers::Event::kJoin ? metrics::CacheEvent::kJoin
                                      : metrics::CacheEvent::kMiss;
}

}  // namespace

AnswerCache::AnswerCache(std::chrono::milliseconds ttl)
    : answers_(Answers::Options{
          .ttl = ttl,
          .thrown =
              [](const std::string&, const std::string& what) {
                return Error::New("fetching a shared answer failed: " + what);
              },
          .counted = [](std::size_t kept) { metrics::SetSharedCacheEntries(kept); },
      }) {
  metrics::SetSharedCacheEntries(0);  // a reload starts on a new, empty cache
}

Result<Response> AnswerCache::Get(const std::string& key, Sharing sharing, const Fetch& fetch) {
  // Most asks in a storm find the answer kept: it is taken without a flight to wait for.
  if (std::optional<Kept> fresh = answers_.Fresh(key)) {
    metrics::CountSharedCache(metrics::CacheEvent::kHit);
    return Copy(*fresh, /*shared=*/true);
  }
  // Only the waiter holds the promise: a waiter dropped unanswered breaks it, which `get`
  // reports, instead of leaving this caller waiting.
  auto landed = std::make_shared<std::promise<Result<Kept>>>();
  std::future<Result<Kept>> answered = landed->get_future();
  auto asked = answers_.Ask(
      key, [landed = std::move(landed)](const Result<Kept>& answer) { landed->set_value(answer); });
  metrics::CountSharedCache(MetricOf(asked.event));
  if (asked.flight) {
    asked.flight->Run(
        [&]() -> Result<Kept> {
          auto got = fetch();
          if (!got) return Fail(got.error());
          return std::make_shared<const Response>(std::move(*got));
        },
        [sharing](const Kept& r) { return Keepable(sharing, r); });
  }
  Result<Kept> answer;
  try {
    answer = answered.get();
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("fetching a shared answer failed: ") + e.what()));
  }
  return Copy(answer, /*shared=*/asked.event != Answers::Event::kMiss);
}

void AnswerCache::Clear() { answers_.Clear(); }

std::size_t AnswerCache::DropPath(std::string_view path) {
  if (path.empty()) return 0;
  return answers_.DropIf(
      [path](std::string_view key) { return key.starts_with("GET ") && key.ends_with(path); });
}

std::size_t AnswerCache::Size() const { return answers_.Size(); }

}  // namespace varnhold::http
