// The layer in front of a MinionSource that the server asks: assembled records are kept for
// `ttl` and reused, and concurrent requests for one minion share one `Get` in flight (a slow
// source is asked once, however many clients wait for the same record). `Get` runs on the fetch
// threads, never on the caller's. A source that answers from memory needs no cache: its `TryGet`
// answer is passed through.
//
// Unknown minions (nullptr from the source) and failures are not kept: the next request asks
// again. With `stale` above 0, a record is kept that much longer than `ttl`, unused while the
// source answers: only when a `Get` of that minion fails are its waiters answered with it, and a
// warning names the minion, the record's age and the failure. Nothing older is ever answered.
// `Clear` (on reload) drops the kept records; a `Get` in flight at that moment still answers its
// waiters, but its record is not kept.
//
// A source that searches itself takes and keeps records through `ForSearch`: a search reuses the
// fresh records and the records it assembles are kept like those of `Get`, so a roster search
// and the inventory lookups around it assemble each minion once per `ttl`.
//
// Thread-safety: every operation may run on many threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/logger.h"
#include "server/fetch_pool.h"
#include "server/minion_source.h"

namespace varnhold::server {

// Always held by a shared_ptr: a lookup on a fetch thread keeps the cache alive.
class MinionCache : public std::enable_shared_from_this<MinionCache> {
 public:
  using Done = std::function<void(Result<MinionEntryPtr>)>;

  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  // `pool` must outlive the cache's work; `ttl` and `stale` 0 keep nothing. `now` is the clock
  // (tests give their own).
  MinionCache(std::shared_ptr<const MinionSource> source, std::chrono::milliseconds ttl,
              FetchPool* pool, platform::Logger* log,
              std::chrono::milliseconds stale = std::chrono::milliseconds(0),
              Now now = &Clock::now);

  // The record when it is at hand (the source's own `TryGet`, or a kept record still fresh).
  std::optional<MinionEntryPtr> TryGet(std::string_view id) const;
  // Calls `done` exactly once with the record (nullptr for an unknown minion) or an error: at
  // once when it is at hand, else from a fetch thread after the (shared) `Get`.
  void Fetch(std::string_view id, Done done);
  void Clear();
  // The records for one roster search of the source, to be taken when the search is put in
  // flight: what it keeps after a later `Clear` is dropped, as for a `Get` in flight.
  std::shared_ptr<KeptRecords> ForSearch();

  const MinionSource& Source() const { return *source_; }

 private:
  struct Kept {
    MinionEntryPtr entry;
    Clock::time_point fetched;
    Clock::time_point expires;  // fetched + ttl
  };
  struct Flight {
    std::vector<Done> waiters;
  };

  class SearchRecords;

  void Finish(const std::string& id, const std::shared_ptr<Flight>& flight,
              Result<MinionEntryPtr> result, std::uint64_t generation);
  // The kept record of `id` still within `stale_` past its expiry, for a failed Get; null when
  // there is none.
  MinionEntryPtr StaleLocked(const std::string& id, const Error& why);
  // Keeps `entry` as the record of `id`, unless nothing is kept or a Clear came after
  // `generation` was read.
  void KeepLocked(const std::string& id, const MinionEntryPtr& entry, std::uint64_t generation);
  void SweepLocked(Clock::time_point now);

  std::shared_ptr<const MinionSource> source_;
  std::chrono::milliseconds ttl_;
  std::chrono::milliseconds stale_;
  Now now_;
  FetchPool* pool_;
  platform::Logger* log_;
  mutable std::mutex mu_;
  std::map<std::string, Kept, std::less<>> kept_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_;
  std::uint64_t generation_ = 0;
  std::size_t sweep_at_ = 1024;
};

}  // namespace varnhold::server
