// Where the server's minion records come from. The server asks a MinionSource for one record
// by ID (inventory) or for the list of known IDs (roster searches match against that list only,
// so a pattern never turns into a file name). The directory-backed source is the one that exists
// now (dir_source.h); NetBox, Vault and licence-backed sources implement the same interface.
//
// Sources differ in cost. One that holds its records in memory answers `TryGet` and is then
// asked on the threads that serve sockets; one that must fetch (seconds per record) keeps the
// default `TryGet`, and its `Get` runs on the fetch threads behind the cache (minion_cache.h).
// `List` must answer from memory in every source.
//
// Thread-safety: implementations must allow Get, TryGet and List from many threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datasources/minion.h"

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

class MinionSource {
 public:
  virtual ~MinionSource() = default;
  // The minion called `id`; nullptr when it is unknown. May take long.
  virtual MinionEntryPtr Get(std::string_view id) const = 0;
  // The same when it can be had at once (nullptr inside for an unknown ID); nullopt when only
  // `Get` can tell.
  virtual std::optional<MinionEntryPtr> TryGet(std::string_view) const { return std::nullopt; }
  // Every known ID, in ascending byte order.
  virtual std::vector<std::string> List() const = 0;
};

}  // namespace varnhold::server
