/*
 * Answers the requests of the query socket. `Handle` decodes the request, requires "cmd" and
 * "ptrn", and dispatches to `Inventory`, `Roster` or `Explain`. An inventory answer comes from the
 * minion cache's `Fetch` callback. An explanation is always built on the fetch pool. A roster is
 * built inline only when it is small and every record is already cached; otherwise it goes to the
 * pool. Answers are shared immutable byte strings, errors become "error" fields, and each branch
 * counts its query with an outcome and the time since `start`.
 */
#include "server/handler.h"

#include <fmt/format.h>

#include <algorithm>

#include "codec/json.h"
#include "errs/errs.h"
#include "idmatch/match.h"
#include "metrics/metrics.h"
#include "platform/error_aggregate.h"
#include "server/log_text.h"
#include "socketmsg/request.h"
#include "socketmsg/response.h"

namespace varnhold::server {
namespace {

using metrics::QueryKind;
using metrics::QueryOutcome;

// Up to 64 matched minions, all cached, are built on the calling thread; at 65 the roster goes to
// the pool.
constexpr std::size_t kInlineRosterMinions = 64;

}  // namespace

// Encodes a response with one record group, one record and one field/value pair.
std::string EncodeAnswer(std::string_view field, std::string_view value) {
  socketmsg::Response resp;
  resp.RecordGroups.emplace_back();
  resp.RecordGroups.back().Records.emplace_back();
  resp.RecordGroups.back().Records.back().Pairs.emplace_back(
      socketmsg::FieldName(std::string(field)), socketmsg::FieldValue(std::string(value)));
  resp.RespStat();
  return std::move(resp.MarshalBinary().bytes);
}

AnswerBytes Answer(std::string_view field, std::string_view value) {
  return std::make_shared<const std::string>(EncodeAnswer(field, value));
}

AnswerBytes ErrorAnswer(const Error& err) {
  std::vector<Error> errors;
  // An aggregate gives one "error" pair per contained error, all in a single record: two errors
  // give two pairs. Any other error, or an aggregate with no errors, gives one pair.
  if (const auto* agg = As<platform::ErrorAggregate>(err)) errors = agg->Errors();
  if (errors.empty()) errors.push_back(err);
  socketmsg::Response resp;
  resp.RecordGroups.emplace_back();
  auto& pairs = resp.RecordGroups.back().Records.emplace_back().Pairs;
  for (const Error& e : errors) {
    pairs.emplace_back(socketmsg::FieldName("error"), socketmsg::FieldValue(e.Text()));
  }
  resp.RespStat();
  return std::make_shared<const std::string>(std::move(resp.MarshalBinary().bytes));
}

QueryHandler::QueryHandler(std::shared_ptr<MinionCache> minions, RosterDefaults roster,
                           FetchPool* pool, platform::Logger* log)
    : minions_(std::move(minions)),
      roster_(std::move(roster)),
      pool_(pool),
      log_(log ? log : &platform::Null()) {}

void QueryHandler::Handle(std::span<const std::uint8_t> request, Reply reply) const {
  const auto start = metrics::Start();
  socketmsg::Request req;
  std::string_view in(reinterpret_cast<const char*>(request.data()), request.size());
  if (auto st = req.UnmarshalBinary(in); !st) {
    log_->Warning("server.QueryHandler.Handle: Malformed request: {}", ForLog(st.error().Text()));
    metrics::CountQuery(QueryKind::kOther, QueryOutcome::kBadRequest, start);
    reply(Answer("error", "malformed request: " + st.error().Text()));
    return;
  }
  const auto* cmd = req.Find("cmd");
  const auto* ptrn = req.Find("ptrn");
  // Both fields are required for every command, "roster" included; "method" is optional.
  if (cmd == nullptr || ptrn == nullptr) {
    metrics::CountQuery(QueryKind::kOther, QueryOutcome::kBadRequest, start);
    reply(Answer("error", "malformed request: the fields \"cmd\" and \"ptrn\" are required"));
    return;
  }
  const std::string& c = cmd->Value.bytes();
  if (c == "inventory") return Inventory(ptrn->Value.bytes(), std::move(reply));
  if (c == "explain") return Explain(ptrn->Value.bytes(), std::move(reply));
  if (c == "roster") {
    const auto* method = req.Find("method");
    // A roster request without "method" matches with "literal".
    return Roster(method ? std::string_view(method->Value.bytes()) : "literal", ptrn->Value.bytes(),
                  std::move(reply));
  }
  metrics::CountQuery(QueryKind::kOther, QueryOutcome::kBadRequest, start);
  reply(Answer("error", fmt::format("unknown command \"{}\"", c)));
}

void QueryHandler::Inventory(std::string_view id, Reply reply) const {
  // The callback may run after this call returns, so the id is copied into a string instead of
  // keeping the view, and `start` is taken here so the count covers the whole lookup.
  minions_->Fetch(id, [reply = std::move(reply), log = log_, id = std::string(id),
                       start = metrics::Start()](Result<MinionEntryPtr> found) {
    metrics::CountQuery(QueryKind::kInventory,
                        !found              ? QueryOutcome::kError
                        : *found == nullptr ? QueryOutcome::kUnknownMinion
                                            : QueryOutcome::kOk,
                        start);
    if (!found) {
      log->Err("server.QueryHandler.Inventory: Looking up '{}' failed: {}", ForLog(id),
               found.error().Text());
      reply(ErrorAnswer(found.error()));
      return;
    }
    if (*found == nullptr) {
      log->Info("server.QueryHandler.Inventory: No minion '{}'.", ForLog(id));
      reply(Answer("error", errs::ErrMissingMinion.Text()));
      return;
    }
    // The answer shares the entry: it stays alive while the bytes are written.
    reply(AnswerBytes(*found, &(*found)->answer));
  });
}

void QueryHandler::Roster(std::string_view method, std::string_view pattern, Reply reply) const {
  const auto start = metrics::Start();
  const MinionSource& source = minions_->Source();
  std::function<AnswerBytes()> build;
  // Such a source's `Search` always runs as a pool job and gets `kept` from the cache's
  // `ForSearch`.
  if (source.SearchesItself()) {
    // Such a source lists its minions from a service: never asked on a socket thread. Its search
    // shares the cache with the inventory lookups.
    build = [self = shared_from_this(), kept = minions_->ForSearch(), method = std::string(method),
             pattern = std::string(pattern), start] {
      return self->RosterAnswer(
          self->minions_->Source().Search(method, pattern, self->roster_, *kept), method, pattern,
          start);
    };
  } else {
    // Other sources list their ids and match them on this thread; a bad pattern or method is
    // answered here, without using the pool.
    auto ids = idmatch::MatchIDs(source.List(), method, pattern);
    if (!ids) {
      metrics::CountQuery(QueryKind::kRoster, QueryOutcome::kError, start);
      reply(ErrorAnswer(ids.error()));
      return;
    }
    // A large roster is built on a fetch thread even from records at hand: building it takes
    // long enough to hold up the other answers of a socket thread.
    const bool at_hand = ids->size() <= kInlineRosterMinions &&
                         std::all_of(ids->begin(), ids->end(), [&](const std::string& id) {
                           return minions_->TryGet(id).has_value();
                         });
    if (at_hand) {
      reply(RosterAnswer(BuildFrom(*ids), method, pattern, start));
      return;
    }
    build = [self = shared_from_this(), ids = std::move(*ids), method = std::string(method),
             pattern = std::string(pattern),
             start] { return self->RosterAnswer(self->BuildFrom(ids), method, pattern, start); };
  }
  // The job keeps this handler alive: a reload may replace it meanwhile.
  auto job = [build = std::move(build), reply, log = log_, start] {
    AnswerBytes answer;
    try {
      answer = build();
    } catch (const std::exception& e) {
      log->Err("server.QueryHandler.Roster: Assembling a roster failed: {}", e.what());
      metrics::CountQuery(QueryKind::kRoster, QueryOutcome::kError, start);
      answer = Answer("error", "internal error while assembling the roster");
    } catch (...) {
      log->Err("server.QueryHandler.Roster: Assembling a roster failed.");
      metrics::CountQuery(QueryKind::kRoster, QueryOutcome::kError, start);
      answer = Answer("error", "internal error while assembling the roster");
    }
    reply(std::move(answer));
  };
  // A roster dropped by a stopping pool counts as an error and answers with the pool's reason.
  auto dropped = [reply, start](const Error& why) {
    metrics::CountQuery(QueryKind::kRoster, QueryOutcome::kError, start);
    reply(ErrorAnswer(why));
  };
  if (!pool_->Submit(std::move(job), std::move(dropped))) {
    log_->Warning("server.QueryHandler.Roster: No room to assemble a roster.");
    metrics::CountQuery(QueryKind::kRoster, QueryOutcome::kError, start);
    reply(Answer("error", "server busy, try again later"));
  }
}

void QueryHandler::Explain(std::string_view id, Reply reply) const {
  const auto start = metrics::Start();
  // `shared_from_this` requires the handler to be owned by a `shared_ptr`; the job keeps it alive
  // until it has run.
  auto job = [self = shared_from_this(), id = std::string(id), reply, start] {
    AnswerBytes answer;
    // The outcome starts as an error, so a throwing `Explain` is counted as one.
    QueryOutcome outcome = QueryOutcome::kError;
    try {
      auto explained = self->minions_->Source().Explain(id);
      if (!explained) {
        self->log_->Err("server.QueryHandler.Explain: Explaining '{}' failed: {}", ForLog(id),
                        explained.error().Text());
        answer = ErrorAnswer(explained.error());
      } else if (!*explained) {
        self->log_->Info("server.QueryHandler.Explain: No minion '{}'.", ForLog(id));
        outcome = QueryOutcome::kUnknownMinion;
        answer = Answer("error", errs::ErrMissingMinion.Text());
      } else {
        outcome = QueryOutcome::kOk;
        answer = Answer("data", datasources::ExplanationJson(**explained));
      }
    } catch (const std::exception& e) {
      self->log_->Err("server.QueryHandler.Explain: Explaining '{}' failed: {}", ForLog(id),
                      e.what());
      answer = Answer("error", "internal error while explaining the minion");
    }
    metrics::CountQuery(QueryKind::kExplain, outcome, start);
    reply(std::move(answer));
  };
  auto dropped = [reply, start](const Error& why) {
    metrics::CountQuery(QueryKind::kExplain, QueryOutcome::kError, start);
    reply(ErrorAnswer(why));
  };
  if (!pool_->Submit(std::move(job), std::move(dropped))) {
    log_->Warning("server.QueryHandler.Explain: No room to explain a minion.");
    metrics::CountQuery(QueryKind::kExplain, QueryOutcome::kError, start);
    reply(Answer("error", "server busy, try again later"));
  }
}

// Uses an entry from the cache when there is one, and otherwise reads it through the source's
// `Get`.
Result<datasources::RosterMap> QueryHandler::BuildFrom(const std::vector<std::string>& ids) const {
  return BuildRoster(
      ids,
      [this](const std::string& id) -> Result<MinionEntryPtr> {
        if (auto at_hand = minions_->TryGet(id)) return *at_hand;
        return minions_->Source().Get(id);
      },
      roster_, *log_);
}

AnswerBytes QueryHandler::RosterAnswer(const Result<datasources::RosterMap>& entries,
                                       std::string_view method, std::string_view pattern,
                                       metrics::Clock::time_point start) const {
  // A failed build is logged, counted as an error and answered with its errors.
  if (!entries) {
    log_->Err("server.QueryHandler.Roster: The roster for '{}' ({}) failed: {}", ForLog(pattern),
              ForLog(method), entries.error().Text());
    metrics::CountQuery(QueryKind::kRoster, QueryOutcome::kError, start);
    return ErrorAnswer(entries.error());
  }
  log_->Info("server.QueryHandler.Roster: {} minions matched '{}' ({}).", entries->size(),
             ForLog(pattern), ForLog(method));
  // Counted once encoded: an encoding that throws is counted as the failure it becomes.
  auto answer = Answer("data", codec::ToJson(*entries, /*indent=*/false));
  metrics::CountQuery(QueryKind::kRoster, QueryOutcome::kOk, start);
  return answer;
}

}  // namespace varnhold::server
