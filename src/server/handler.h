// QueryHandler: turns one request into one answer.
//
//   "cmd"="inventory", "ptrn"=ID                 -> "data": the minion's JSON record, or
//                                                   "error": "unable to find minion"
//   "cmd"="roster", "ptrn"=pattern, "method"=M  -> "data": a JSON object of roster entries
//                                                   (possibly {}), or "error" for a bad method
//                                                   or pattern
// A request that does not decode, or lacks "cmd"/"ptrn", gets an "error" answer. Every answer
// has status 21 when it carries an "error" field, else 6.
//
// Thread-safety: Handle may run on many threads at once; the handler itself is immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/logger.h"
#include "server/minion_source.h"
#include "server/roster_defaults.h"

namespace varnhold::server {

class QueryHandler {
 public:
  QueryHandler(std::shared_ptr<const MinionSource> source, RosterDefaults roster,
               platform::Logger* log);

  std::vector<std::uint8_t> Handle(std::span<const std::uint8_t> request) const;

  // The answer for one decoded query; exposed for tests.
  std::vector<std::uint8_t> Inventory(std::string_view id) const;
  std::vector<std::uint8_t> Roster(std::string_view method, std::string_view pattern) const;

 private:
  std::shared_ptr<const MinionSource> source_;
  RosterDefaults roster_;
  platform::Logger* log_;
};

// A one-pair answer.
std::vector<std::uint8_t> Answer(std::string_view field, std::string value);

}  // namespace varnhold::server
