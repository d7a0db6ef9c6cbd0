// QueryHandler: turns one request into one answer.
//
//   "cmd"="inventory", "ptrn"=ID                 -> "data": the minion's JSON record, or
//                                                   "error": "unable to find minion"
//   "cmd"="roster", "ptrn"=pattern, "method"=M  -> "data": a JSON object of roster entries
//                                                   (possibly {}), or "error" for a bad method
//                                                   or pattern, or a failed lookup
//   "cmd"="explain", "ptrn"=ID                   -> "data": the minion's explained record
//                                                   (datasources/explain.h), or "error" as for
//                                                   "inventory"
// A request that does not decode, or lacks "cmd"/"ptrn", gets an "error" answer. Every answer
// has status 21 when it carries an "error" field, else 6.
//
// Records at hand (a source in memory, a fresh cached record) are answered on the calling
// thread, an inventory answer being the entry's bytes encoded once; the rest is looked up on the
// fetch threads and answered from there.
//
// Thread-safety: Handle may run on many threads at once; the handler itself is immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "metrics/metrics.h"
#include "platform/logger.h"
#include "server/fetch_pool.h"
#include "server/minion_cache.h"
#include "server/roster_defaults.h"

namespace varnhold::server {

// The bytes of one answer, shared so that a record's encoded answer is never copied.
using AnswerBytes = std::shared_ptr<const std::string>;
// Takes the answer of one request, exactly once, on any thread. nullptr ends the stream with no
// answer.
using Reply = std::function<void(AnswerBytes)>;

// Always held by a shared_ptr (work on the fetch threads keeps it alive).
class QueryHandler : public std::enable_shared_from_this<QueryHandler> {
 public:
  QueryHandler(std::shared_ptr<MinionCache> minions, RosterDefaults roster, FetchPool* pool,
               platform::Logger* log);

  void Handle(std::span<const std::uint8_t> request, Reply reply) const;

  void Inventory(std::string_view id, Reply reply) const;
  void Roster(std::string_view method, std::string_view pattern, Reply reply) const;
  // Always on the fetch threads, never from the record cache: the origins are not kept.
  void Explain(std::string_view id, Reply reply) const;

  MinionCache& Minions() const { return *minions_; }

 private:
  // The roster of `ids`, each record from the cache when at hand, else from the source.
  Result<datasources::RosterMap> BuildFrom(const std::vector<std::string>& ids) const;
  // Counts the answered roster query that began at `start`.
  AnswerBytes RosterAnswer(const Result<datasources::RosterMap>& entries, std::string_view method,
                           std::string_view pattern, metrics::Clock::time_point start) const;

  std::shared_ptr<MinionCache> minions_;
  RosterDefaults roster_;
  FetchPool* pool_;
  platform::Logger* log_;
};

// A one-pair answer: its encoded bytes, and the same shared.
std::string EncodeAnswer(std::string_view field, std::string_view value);
AnswerBytes Answer(std::string_view field, std::string_view value);
// An answer with one "error" field per error: each member of an aggregate, else `err` itself.
AnswerBytes ErrorAnswer(const Error& err);

}  // namespace varnhold::server
