#include "server/minion_source.h"

#include "codec/json.h"
#include "server/handler.h"

namespace varnhold::server {

MinionEntryPtr NewMinionEntry(std::string id, std::shared_ptr<const datasources::Minion> record) {
  auto entry = std::make_shared<MinionEntry>();
  entry->id = std::move(id);
  entry->json = codec::ToJson(*record, /*indent=*/false);
  entry->answer = EncodeAnswer("data", entry->json);
  entry->record = std::move(record);
  return entry;
}

}  // namespace varnhold::server
