/*
 * Loads minion records from a directory into an immutable sorted map and answers lookups from it.
 * Load builds a fresh Snapshot from the "<id>.json" files, then swaps the shared pointer under
 * mu_. Find and List copy that pointer under the lock and read the map outside it, so a reader
 * keeps the old map alive while Load replaces it. A listing failure leaves the previous snapshot
 * in place.
 */
#include "server/dir_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/small_file.h"
#include "server/log_text.h"

namespace varnhold::server {

// Rejects IDs that, used as a file name, would be empty, name the directory itself or its parent,
// or cross into another directory.
bool SafeMinionID(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// A null logger becomes platform::Null(), so log_ is never null. The empty snapshot lets Find and
// List work before the first Load.
DirMinionSource::DirMinionSource(std::string dir, platform::Logger* log)
    : dir_(std::move(dir)),
      log_(log ? log : &platform::Null()),
      snap_(std::make_shared<const Snapshot>()) {}

Status DirMinionSource::Load() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    return Fail(Error::New(
        fmt::format("server.DirMinionSource.Load: cannot list '{}': {}", dir_, ec.message())));
  }
  // Built privately and published only at the end, so a listing error leaves snap_ unchanged.
  auto snap = std::make_shared<Snapshot>();
  // Advanced with an error code: a file removed or a folder made unreadable while it is listed
  // ends the listing with an error instead of an exception.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& ent = *it;
    const std::string name = ent.path().filename().string();
    // At least one character must precede ".json": "x.json" (6 characters) is kept, while ".json"
    // (5) is skipped.
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    std::string id = name.substr(0, name.size() - 5);
    if (!SafeMinionID(id)) continue;
    // Links are not followed, and files are capped at kMaxRecordBytes (64 MiB).
    auto file = platform::ReadSmallFile(ent.path().string(),
                                        {.cap = kMaxRecordBytes, .follow_links = false});
    if (!file) {
      log_->Warning("server.DirMinionSource.Load: Skipping '{}': {}", ForLog(name),
                    ForLog(file.error().Text()));
      continue;
    }
    auto rec = std::make_shared<datasources::Minion>();
    if (auto st = rec->UnmarshalJSON(file->text); !st) {
      log_->Warning("server.DirMinionSource.Load: Skipping '{}': {}", ForLog(name),
                    ForLog(st.error().Text()));
      continue;
    }
    (*snap)[id] = NewMinionEntry(id, std::move(rec));
  }
  if (ec) {
    return Fail(Error::New(
        fmt::format("server.DirMinionSource.Load: cannot list '{}': {}", dir_, ec.message())));
  }
  log_->Info("server.DirMinionSource.Load: Loaded {} minion records from '{}'.", snap->size(),
             dir_);
  // The lock is held only for the pointer swap; all reading and decoding happened outside it.
  std::lock_guard lock(mu_);
  snap_ = std::move(snap);
  return {};
}

MinionEntryPtr DirMinionSource::Find(std::string_view id) const {
  // The pointer is copied under the lock and searched outside it, so a concurrent Load cannot free
  // the map mid-search.
  std::shared_ptr<const Snapshot> snap;
  {
    std::lock_guard lock(mu_);
    snap = snap_;
  }
  auto it = snap->find(id);
  return it == snap->end() ? nullptr : it->second;
}

std::vector<std::string> DirMinionSource::List() const {
  std::shared_ptr<const Snapshot> snap;
  {
    std::lock_guard lock(mu_);
    snap = snap_;
  }
  std::vector<std::string> ids;
  ids.reserve(snap->size());
  // The map is sorted, so the IDs come out in ascending order.
  for (const auto& [id, _] : *snap) ids.push_back(id);
  return ids;
}

std::size_t DirMinionSource::Size() const {
  std::lock_guard lock(mu_);
  return snap_->size();
}

}  // namespace varnhold::server
