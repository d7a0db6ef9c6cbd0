/*
 * Builds the cached form of a minion record and the default explanation and roster search that a
 * MinionSource offers. NewMinionEntry encodes the JSON and inventory answer once. BuildRoster
 * turns matched IDs into roster entries through a lookup callback. Search supplies that callback,
 * which tries the kept records first and offers each record fetched from Get back to them.
 */
#include "server/minion_source.h"

#include "codec/json.h"
#include "idmatch/match.h"
#include "server/explain_record.h"
#include "server/handler.h"
#include "server/log_text.h"

namespace varnhold::server {

MinionEntryPtr NewMinionEntry(std::string id, std::shared_ptr<const datasources::Minion> record) {
  auto entry = std::make_shared<MinionEntry>();
  entry->id = std::move(id);
  // The JSON is encoded before `record` is moved into the entry, because the move leaves the
  // parameter empty.
  entry->json = codec::ToJson(*record, /*indent=*/false);
  entry->answer = EncodeAnswer("data", entry->json);
  entry->record = std::move(record);
  return entry;
}

Result<datasources::RosterMap> BuildRoster(
    const std::vector<std::string>& ids,
    const std::function<Result<MinionEntryPtr>(const std::string&)>& lookup,
    const RosterDefaults& roster, platform::Logger& log) {
  datasources::RosterMap entries;
  for (const auto& id : ids) {
    auto entry = lookup(id);
    if (!entry) return Fail(entry.error());
    if (*entry == nullptr) continue;  // unknown, or dropped by a reload in between
    auto built = roster.Build(id, *(*entry)->record);
    // A record that roster.Build rejects costs only its own entry, and the loop goes on with the
    // next ID.
    if (!built) {
      log.Warning("server.BuildRoster: Skipping '{}': {}", ForLog(id), built.error().Text());
      continue;
    }
    entries.emplace(id, std::move(*built));
  }
  return entries;
}

KeptRecords& NoKeptRecords() {
  class None final : public KeptRecords {
   public:
    std::optional<MinionEntryPtr> TryGet(std::string_view) const override { return std::nullopt; }
    void Keep(const MinionEntryPtr&) override {}
  };
  // A function-local static, so every caller shares one object, built on the first call.
  static None none;
  return none;
}

Result<std::optional<datasources::Explanation>> MinionSource::Explain(std::string_view id) const {
  auto entry = Get(id);
  if (!entry) return Fail(entry.error());
  if (*entry == nullptr) return std::nullopt;
  auto explained = ExplainLeaves(
      RecordValue(*(*entry)->record), [](LeafPath path, const codec::Value&) -> Result<LeafOrigin> {
        return LeafOrigin{.source = std::string(datasources::kSourceServer),
                          .at = "the server's stored record",
                          .considered = {},
                          .secret = IsSecretLeaf(path)};
      });
  if (!explained) return Fail(explained.error());
  return std::optional(std::move(*explained));
}

Result<datasources::RosterMap> MinionSource::Search(std::string_view method,
                                                    std::string_view pattern,
                                                    const RosterDefaults& roster,
                                                    KeptRecords& kept) const {
  auto ids = idmatch::MatchIDs(List(), method, pattern);
  if (!ids) return Fail(ids.error());
  return BuildRoster(
      *ids,
      [&](const std::string& id) -> Result<MinionEntryPtr> {
        // A kept record is returned without being kept again. Only successful, non-null results of
        // Get reach Keep, so unknown IDs and errors are never kept.
        if (auto at_hand = kept.TryGet(id)) return *at_hand;
        auto found = Get(id);
        if (found && *found) kept.Keep(*found);
        return found;
      },
      roster, platform::Null());
}

}  // namespace varnhold::server
