// The layer in front of a MinionSource that the server asks: assembled records are kept for
// `ttl` and reused, and concurrent requests for one minion share one `Get` in flight (a slow
// source is asked once, however many clients wait for the same record). `Get` runs on the fetch
// threads, never on the caller's. A source that answers from memory needs no cache: its `TryGet`
// answer is passed through.
//
// Unknown minions (nullptr from the source) and failures are not kept: the next request asks
// again, and an unknown minion's kept record is dropped. With `stale` above 0, a record is kept
// that much longer than `ttl`, unused while the source answers: only when a `Get` of that minion
// fails (or cannot be queued) are its waiters answered with it, and a warning names the minion,
// the record's age and the failure. Nothing older is ever answered. `Clear` drops the kept
// records; a `Get` in flight at that moment still answers its waiters, but its record is not
// kept. A reload's new cache takes the old one's records with `CarryOver`, as stale stand-ins
// only: a record is fresh only under the configuration whose sources assembled it.
//
// A source that searches itself takes and keeps records through `ForSearch`: a search reuses the
// fresh records and the records it assembles are kept like those of `Get`, so a roster search
// and the inventory lookups around it assemble each minion once per `ttl`.
//
// When told of changes (`TrackChanges`), the cache remembers for each record the NetBox objects
// it was built from (record_refs.h), and `Forget` drops the records a change concerns: by
// minion ID, and by object through what it remembers. A lookup or search in flight for a
// minion so dropped (for a change that cannot name every minion it concerns: every lookup and
// search in flight) still answers its waiters, but its record is not kept: it may hold data
// read before the change. A request after the change starts a lookup of its own. Dropping
// takes the cache's lock only as long as a lookup's keeping does.
//
// Thread-safety: every operation may run on many threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/logger.h"
#include "platform/single_flight.h"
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
  // once when it is at hand, else from a fetch thread after the (shared) `Get`, whatever that
  // throws (or with an error from the thread that stops the pool, if the `Get` never ran).
  void Fetch(std::string_view id, Done done);
  void Clear();

  // Starts remembering what each record is built from; call before the cache is shared.
  void TrackChanges() { track_changes_ = true; }
  // What a change concerns: minions by ID, objects by RecordRef, and whether it may concern
  // lookups in flight of minions neither names.
  struct Change {
    std::vector<std::string> minions{};
    std::vector<std::string> refs{};
    bool unnamed = false;
  };
  // Drops the records `change` concerns (see the file comment); gives how many were kept.
  std::size_t Forget(const Change& change);
  // Takes the records `previous` keeps as stale stand-ins (see the file comment).
  void CarryOver(const MinionCache& previous);
  // The records for one roster search of the source, to be taken when the search is put in
  // flight: what it keeps after a later `Clear` is dropped, as for a `Get` in flight.
  std::shared_ptr<KeptRecords> ForSearch();

  const MinionSource& Source() const { return *source_; }

 private:
  using Records = platform::SingleFlightCache<MinionEntryPtr>;
  class SearchRecords;

  // Notes what `entry` is built from; done before it is kept, so that a change that looks for
  // it once the record is kept finds it.
  void Remember(const MinionEntry& entry);

  std::shared_ptr<const MinionSource> source_;
  FetchPool* pool_;
  platform::Logger* log_;
  Records records_;
  bool track_changes_ = false;
  // Minion ID -> the objects of its last record kept, and the reverse. An entry outlives its
  // record (the next record replaces it): a change then drops a record that is gone already.
  std::mutex refs_mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> refs_of_;
  std::map<std::string, std::set<std::string>, std::less<>> users_of_;
};

}  // namespace varnhold::server
