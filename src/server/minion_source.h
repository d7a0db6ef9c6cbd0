// Where the server's minion records come from. The server asks a MinionSource for one record
// by ID (inventory) or for the list of known IDs (roster searches match against that list only,
// so a pattern never turns into a file name). The directory-backed source is the one that exists
// now (dir_source.h); NetBox, Vault and licence-backed sources implement the same interface.
//
// Sources differ in cost. One that holds its records in memory answers `TryGet` and is then
// asked on the threads that serve sockets; one that must fetch (seconds per record) keeps the
// default `TryGet`, and its `Get` runs on the fetch threads behind the cache (minion_cache.h).
// A source whose `List` answers from memory leaves roster searches to the server (List, match,
// Get); one whose `List` must ask a service answers them itself (`SearchesItself`, `Search`),
// and the server then asks it on the fetch threads only. Such a search takes the records the
// server's cache holds and hands it those it assembles (`KeptRecords`), so that searches and
// inventory lookups within the cache's time-to-live assemble each minion once.
//
// Thread-safety: implementations must allow Get, TryGet, List and Search from many threads at
// once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datasources/explain.h"
#include "datasources/minion.h"
#include "datasources/roster.h"
#include "platform/error.h"
#include "platform/logger.h"
#include "server/roster_defaults.h"

namespace varnhold::server {

// One known minion: the decoded record, its JSON text, and the whole inventory answer, encoded
// once when the entry is made so that every request for it only writes these bytes.
struct MinionEntry {
  std::string id;
  std::shared_ptr<const datasources::Minion> record;
  std::string json;
  std::string answer;
};

using MinionEntryPtr = std::shared_ptr<const MinionEntry>;

// Encodes the JSON text and the inventory answer of `record`.
MinionEntryPtr NewMinionEntry(std::string id, std::shared_ptr<const datasources::Minion> record);

// The records a roster search may take instead of assembling them, and the place where it
// leaves those it assembles (the server's record cache; `NoKeptRecords` has none).
//
// Thread-safety: TryGet and Keep may run on many threads at once.
class KeptRecords {
 public:
  virtual ~KeptRecords() = default;
  // As MinionSource::TryGet: the record when one is at hand, nullopt otherwise.
  virtual std::optional<MinionEntryPtr> TryGet(std::string_view id) const = 0;
  // Offers `entry` for keeping. Only a whole record equal to what `Get` gives for its ID
  // belongs here: inventory lookups are answered with it.
  virtual void Keep(const MinionEntryPtr& entry) = 0;
};

// Has nothing at hand and keeps nothing.
KeptRecords& NoKeptRecords();

class MinionSource {
 public:
  virtual ~MinionSource() = default;
  // The minion called `id`; nullptr when it is unknown, an error when the lookup failed. May
  // take long.
  virtual Result<MinionEntryPtr> Get(std::string_view id) const = 0;
  // The same when it can be had at once (nullptr inside for an unknown ID); nullopt when only
  // `Get` can tell.
  virtual std::optional<MinionEntryPtr> TryGet(std::string_view) const { return std::nullopt; }
  // Every known ID, in ascending byte order.
  virtual std::vector<std::string> List() const = 0;

  // The explained record of `id` (datasources/explain.h): its record as `Get` gives it with
  // where each value comes from; nothing is created or stored on the way. nullopt when the
  // minion is unknown. By default every value is the server's own, from the record `Get` gives.
  // May take long.
  virtual Result<std::optional<datasources::Explanation>> Explain(std::string_view id) const;

  // True when roster searches must go to `Search` (on the fetch threads) rather than to List.
  virtual bool SearchesItself() const { return false; }
  // The roster entries, built by `roster`, of the known minions that `pattern` matches by
  // `method`. Unknown minions are left out; a failed lookup fails the search. A record at hand
  // in `kept` is taken as it is; the records looked up are offered to `kept`. By default the
  // matches of `List`, each asked of `kept`, else of `Get`.
  virtual Result<datasources::RosterMap> Search(std::string_view method, std::string_view pattern,
                                                const RosterDefaults& roster,
                                                KeptRecords& kept) const;
};

// The roster entries of `ids`, each record taken from `lookup`: unknown minions (nullptr) are
// left out, an entry that cannot be built is skipped with a warning on `log`, and the first
// failed lookup fails the whole roster.
Result<datasources::RosterMap> BuildRoster(
    const std::vector<std::string>& ids,
    const std::function<Result<MinionEntryPtr>(const std::string&)>& lookup,
    const RosterDefaults& roster, platform::Logger& log);

}  // namespace varnhold::server
