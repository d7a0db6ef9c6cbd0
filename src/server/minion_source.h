// Where the server's minion records come from. The server asks a MinionSource for one record
// by ID (inventory) or for the list of known IDs (roster searches match against that list only,
// so a pattern never turns into a file name). The directory-backed source is the one that exists
// now (dir_source.h); NetBox, Vault and licence-backed sources implement the same interface.
//
// Thread-safety: implementations must allow Get and List from many threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datasources/minion.h"

namespace varnhold::server {

// One known minion: the decoded record and its JSON text as the server sends it.
struct MinionEntry {
  std::string id;
  std::shared_ptr<const datasources::Minion> record;
  std::string json;
};

class MinionSource {
 public:
  virtual ~MinionSource() = default;
  // The minion called `id`; nullptr when it is unknown.
  virtual std::shared_ptr<const MinionEntry> Get(std::string_view id) const = 0;
  // Every known ID, in ascending byte order.
  virtual std::vector<std::string> List() const = 0;
};

}  // namespace varnhold::server
