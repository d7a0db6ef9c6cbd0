/*
 * Checks that QueryHandler's error answers carry status 21 and the expected "error" fields: a
 * roster lookup that fails or throws on one record still gets exactly one answer, and ErrorAnswer
 * gives one field per member of an aggregate. Errors decodes an answer into its status and error
 * values, so each test compares a single pair.
 */
#include "server/handler.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/error_aggregate.h"
#include "server/test_sources.h"
#include "socketmsg/response.h"

namespace varnhold::server {
namespace {

using namespace std::chrono_literals;
using testing::SlowSource;

// The status and the values of every "error" field of an answer.
std::pair<int, std::vector<std::string>> Errors(const AnswerBytes& answer) {
  // A missing answer gives status -1 and bytes that do not decode give -2, so either fails the
  // status comparison instead of crashing the test.
  if (answer == nullptr) return {-1, {}};
  socketmsg::Response resp;
  if (!resp.UnmarshalBinary(*answer)) return {-2, {}};
  std::vector<std::string> errors;
  for (const auto& group : resp.RecordGroups) {
    for (const auto& record : group.Records) {
      for (const auto& pair : record.Pairs) {
        if (pair.name() == "error") errors.emplace_back(pair.value());
      }
    }
  }
  return {resp.Status, errors};
}

// A roster whose lookup fails is answered with that failure, whether the records were at hand
// or not; a lookup that throws still gets an answer.
TEST(QueryHandlerTest, FailedRosterLookupIsAnswered) {
  struct Case {
    std::string name;
    void (SlowSource::*breakIt)(std::string);
    std::string want;
  };
  const std::vector<Case> cases = {
      {"error", &SlowSource::FailOn, "the service is down"},
      {"throw", &SlowSource::ThrowOn, "internal error while assembling the roster"},
  };
  auto pool = FetchPool::Start(2, 16, nullptr);
  ASSERT_TRUE(pool);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = std::make_shared<SlowSource>(std::vector<std::string>{"a", "b"},
                                            std::map<std::string, std::chrono::milliseconds>{});
    ((*src).*c.breakIt)("b");
    auto cache = std::make_shared<MinionCache>(src, 0ms, pool->get(), nullptr);
    auto handler = std::make_shared<QueryHandler>(cache, RosterDefaults(), pool->get(), nullptr);
    std::promise<AnswerBytes> answered;
    // Reply is called exactly once, so the promise is set once; a second call would make set_value
    // throw.
    handler->Roster("glob", "*", [&](AnswerBytes a) { answered.set_value(std::move(a)); });
    auto answer = answered.get_future();
    // The bounded wait turns a reply that never comes into a failure instead of a hung test.
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(Errors(answer.get()), std::make_pair(21, std::vector<std::string>{c.want}));
  }
  EXPECT_TRUE((*pool)->Stop(5s));
}

TEST(QueryHandlerTest, ErrorAnswerHasOneFieldPerError) {
  // The two errors are expected in the answer in the order they were added.
  auto [agg, err] = platform::NewErrorAggregate();
  agg->Add(Error::New("web01: NetBox answered 503"));
  agg->Add(Error::New("db01: Vault is sealed"));
  EXPECT_EQ(Errors(ErrorAnswer(err)),
            std::make_pair(21, std::vector<std::string>{"web01: NetBox answered 503",
                                                        "db01: Vault is sealed"}));
  EXPECT_EQ(Errors(ErrorAnswer(Error::New("one"))),
            std::make_pair(21, std::vector<std::string>{"one"}));
}

}  // namespace
}  // namespace varnhold::server
