// DirMinionSource: minion records read from a directory holding one JSON file per minion,
// "<minion ID>.json", each in the form an inventory answer carries. The directory is listed and
// every file decoded at `Load` (and again at each `Load`, e.g. on SIGHUP); lookups then only
// consult that in-memory snapshot, so no ID sent by a client ever reaches the file system.
// Files that are not regular (a FIFO is never opened for reading), too large, or do not decode
// are skipped with a warning. Lookups are answered from memory, on the threads serving sockets.
//
// Thread-safety: Get and List may run on many threads while Load swaps in a new snapshot.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "platform/logger.h"
#include "server/minion_source.h"

namespace varnhold::server {

class DirMinionSource final : public MinionSource {
 public:
  static constexpr std::size_t kMaxRecordBytes = 64u << 20;

  DirMinionSource(std::string dir, platform::Logger* log);

  // Reads the directory. Fails when the directory cannot be listed; bad files are skipped.
  Status Load();

  Result<MinionEntryPtr> Get(std::string_view id) const override { return Find(id); }
  std::optional<MinionEntryPtr> TryGet(std::string_view id) const override { return Find(id); }
  std::vector<std::string> List() const override;
  std::size_t Size() const;

 private:
  MinionEntryPtr Find(std::string_view id) const;

  using Snapshot = std::map<std::string, std::shared_ptr<const MinionEntry>, std::less<>>;

  std::string dir_;
  platform::Logger* log_;
  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> snap_;
};

// True for IDs a file name may carry: not empty, not "." or "..", no "/" and no NUL.
bool SafeMinionID(std::string_view id);

}  // namespace varnhold::server
