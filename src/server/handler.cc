#include "server/handler.h"

#include <fmt/format.h>

#include "codec/json.h"
#include "errs/errs.h"
#include "server/match.h"
#include "socketmsg/request.h"
#include "socketmsg/response.h"

namespace varnhold::server {

std::vector<std::uint8_t> Answer(std::string_view field, std::string value) {
  socketmsg::Response resp;
  resp.RecordGroups.emplace_back();
  resp.RecordGroups.back().Records.emplace_back();
  resp.RecordGroups.back().Records.back().Pairs.emplace_back(socketmsg::FieldName(field),
                                                             socketmsg::FieldValue(std::move(value)));
  resp.RespStat();
  auto enc = resp.MarshalBinary();
  return {enc.bytes.begin(), enc.bytes.end()};
}

QueryHandler::QueryHandler(std::shared_ptr<const MinionSource> source, RosterDefaults roster,
                           platform::Logger* log)
    : source_(std::move(source)), roster_(std::move(roster)),
      log_(log ? log : &platform::Null()) {}

std::vector<std::uint8_t> QueryHandler::Handle(std::span<const std::uint8_t> request) const {
  socketmsg::Request req;
  std::string_view in(reinterpret_cast<const char*>(request.data()), request.size());
  if (auto st = req.UnmarshalBinary(in); !st) {
    log_->Warning("server.QueryHandler.Handle: Malformed request: {}", st.error().Text());
    return Answer("error", "malformed request: " + st.error().Text());
  }
  const auto* cmd = req.Find("cmd");
  const auto* ptrn = req.Find("ptrn");
  if (cmd == nullptr || ptrn == nullptr) {
    return Answer("error", "malformed request: the fields \"cmd\" and \"ptrn\" are required");
  }
  const std::string& c = cmd->Value.bytes();
  if (c == "inventory") return Inventory(ptrn->Value.bytes());
  if (c == "roster") {
    const auto* method = req.Find("method");
    return Roster(method ? std::string_view(method->Value.bytes()) : "literal", ptrn->Value.bytes());
  }
  return Answer("error", fmt::format("unknown command \"{}\"", c));
}

std::vector<std::uint8_t> QueryHandler::Inventory(std::string_view id) const {
  auto entry = source_->Get(id);
  if (!entry) {
    log_->Info("server.QueryHandler.Inventory: No minion '{}'.", id);
    return Answer("error", errs::ErrMissingMinion.Text());
  }
  return Answer("data", entry->json);
}

std::vector<std::uint8_t> QueryHandler::Roster(std::string_view method,
                                               std::string_view pattern) const {
  auto ids = MatchIDs(source_->List(), method, pattern);
  if (!ids) return Answer("error", ids.error().Text());
  datasources::RosterMap entries;
  for (const auto& id : *ids) {
    auto entry = source_->Get(id);
    if (!entry) continue;  // dropped by a reload in between
    auto built = roster_.Build(id, *entry->record);
    if (!built) {
      log_->Warning("server.QueryHandler.Roster: Skipping '{}': {}", id, built.error().Text());
      continue;
    }
    entries.emplace(id, std::move(*built));
  }
  log_->Info("server.QueryHandler.Roster: {} minions matched '{}' ({}).", entries.size(), pattern,
             method);
  return Answer("data", codec::ToJson(entries, /*indent=*/false));
}

}  // namespace varnhold::server
