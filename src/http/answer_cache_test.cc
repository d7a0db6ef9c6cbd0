// The shared-answer cache in front of a real HTTP client and a fake on loopback: which answers
// are kept, one request for many askers at once, and Clear.
#include "http/answer_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "codec/json.h"
#include "fakes/http_fake.h"
#include "metrics/metrics.h"

namespace varnhold::http {
namespace {

class AnswerCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new fakes::HttpFake("httpfake.py"); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->Reset(); }

  std::shared_ptr<Client> Cached(std::shared_ptr<AnswerCache> answers) {
    Settings s;
    s.base_url = fake_->base_url();
    s.answers = std::move(answers);
    auto c = Client::New(std::move(s));
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }
  static int Sent() {
    return static_cast<int>(codec::ParseJson(fake_->Stats())->Find("requests")->as_array().size());
  }

  static fakes::HttpFake* fake_;
};
fakes::HttpFake* AnswerCacheTest::fake_ = nullptr;

Request Get(std::string path, Sharing sharing) {
  Request r;
  r.path = std::move(path);
  r.sharing = sharing;
  return r;
}

// A request asked twice reaches the service once when its answer may be kept, twice when not:
// errors and other statuses are never kept, absence only where the request says so, and a
// request not marked as shared never meets the cache.
TEST_F(AnswerCacheTest, KeepsOnlyWhatTheRequestAllows) {
  struct Case {
    std::string path;
    Method method;
    Sharing sharing;
    int sent;  // requests the service gets for two asks
  };
  const Case cases[] = {
      {"status/200", Method::kGet, Sharing::kShared, 1},
      {"status/200", Method::kList, Sharing::kSharedOrAbsent, 1},
      {"status/200", Method::kGet, Sharing::kOwn, 2},
      {"status/200", Method::kPost, Sharing::kShared, 2},
      {"status/404", Method::kGet, Sharing::kShared, 2},
      {"status/404", Method::kGet, Sharing::kSharedOrAbsent, 1},
      {"status/403", Method::kGet, Sharing::kSharedOrAbsent, 2},
      {"status/500", Method::kGet, Sharing::kSharedOrAbsent, 2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path + " " + std::string(MethodName(tc.method)) + " " +
                 std::to_string(static_cast<int>(tc.sharing)));
    fake_->Reset();
    auto client = Cached(std::make_shared<AnswerCache>(std::chrono::seconds(60)));
    Request req = Get(tc.path, tc.sharing);
    req.method = tc.method;
    for (int i = 0; i < 2; ++i) {
      auto r = client->Do(req);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ("status/" + std::to_string(r->status), tc.path);
    }
    EXPECT_EQ(Sent(), tc.sent);
  }
}

// The counts of the cache's metrics since `before`.
std::map<std::string, double> Shared() {
  std::map<std::string, double> out;
  std::istringstream lines(metrics::Render());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("varnhold_shared_cache_")) {
      const auto sp = line.rfind(' ');
      out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
    }
  }
  return out;
}

// Many askers of one shared object while it is being fetched, and after: one request in all.
// Whoever came during the fetch joined it, whoever came after got the kept answer; only the one
// that sent the request has an answer not marked as shared. Clear drops it: the next ask goes
// out again.
TEST_F(AnswerCacheTest, ManyAskersAtOnceShareOneRequestUntilCleared) {
  metrics::Enable(true);
  const auto before = Shared();
  fake_->Config(R"({"latency_ms": 100})");
  auto answers = std::make_shared<AnswerCache>(std::chrono::seconds(60));
  auto client = Cached(answers);
  constexpr int kAskers = 8;
  std::vector<std::thread> askers;
  std::vector<std::string> bodies(kAskers);
  std::atomic<int> shared = 0;
  for (int i = 0; i < kAskers; ++i) {
    askers.emplace_back([&, i] {
      auto r = client->Do(Get("echo/site/1", Sharing::kShared));
      EXPECT_TRUE(r && r->status == 200);
      if (r) bodies[static_cast<std::size_t>(i)] = r->body;
      if (r && r->shared) ++shared;
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(Sent(), 1);
  EXPECT_EQ(shared.load(), kAskers - 1);
  for (const auto& b : bodies) EXPECT_EQ(b, bodies.front());
  const auto after = Shared();
  EXPECT_EQ(after.at("varnhold_shared_cache_misses_total") -
                before.at("varnhold_shared_cache_misses_total"),
            1);
  EXPECT_EQ(after.at("varnhold_shared_cache_hits_total") +
                after.at("varnhold_shared_cache_joins_total") -
                before.at("varnhold_shared_cache_hits_total") -
                before.at("varnhold_shared_cache_joins_total"),
            kAskers - 1);
  EXPECT_EQ(after.at("varnhold_shared_cache_entries"), 1);
  EXPECT_EQ(answers->Size(), 1u);

  // Once landed, the kept answer is handed out as a hit: the caller's own copy, marked shared.
  auto kept = client->Do(Get("echo/site/1", Sharing::kShared));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->shared);
  EXPECT_EQ(kept->status, 200);
  EXPECT_EQ(kept->body, bodies.front());
  EXPECT_EQ(Sent(), 1);
  EXPECT_EQ(Shared().at("varnhold_shared_cache_hits_total") -
                after.at("varnhold_shared_cache_hits_total"),
            1);

  answers->Clear();
  EXPECT_EQ(answers->Size(), 0u);
  auto again = client->Do(Get("echo/site/1", Sharing::kShared));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->shared);
  EXPECT_EQ(Sent(), 2);
  metrics::Enable(false);
}

// A fetch that throws, a std::exception or anything else, answers its caller and those that
// joined it with an error, and the next ask fetches again instead of joining a dead fetch.
TEST_F(AnswerCacheTest, ThrowingFetchAnswersEveryAsker) {
  metrics::Enable(true);
  for (const bool std_exception : {true, false}) {
    SCOPED_TRACE(std_exception ? "std::exception" : "throw 42");
    AnswerCache answers(std::chrono::seconds(60));
    const double joins = Shared()["varnhold_shared_cache_joins_total"];
    std::promise<void> started;
    auto leader = std::async(std::launch::async, [&] {
      return answers.Get("k", Sharing::kShared, [&]() -> Result<Response> {
        started.set_value();
        // Held until the other asker has joined; the limit only catches a hang.
        for (const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             Shared()["varnhold_shared_cache_joins_total"] < joins + 1 &&
             std::chrono::steady_clock::now() < limit;) {
          std::this_thread::yield();
        }
        if (std_exception) throw std::runtime_error("broke");
        throw 42;
      });
    });
    started.get_future().wait();
    auto joiner = std::async(std::launch::async, [&] {
      return answers.Get("k", Sharing::kShared, [] { return Result<Response>(Response{}); });
    });
    const std::string want = std::string("fetching a shared answer failed: ") +
                             (std_exception ? "broke" : "unknown exception");
    for (auto* asker : {&leader, &joiner}) {
      ASSERT_EQ(asker->wait_for(std::chrono::seconds(30)), std::future_status::ready);
      auto r = asker->get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), want);
    }
    int fetched = 0;
    auto again = answers.Get("k", Sharing::kShared, [&] {
      ++fetched;
      Response ok;
      ok.status = 200;
      return Result<Response>(ok);
    });
    ASSERT_TRUE(again);
    EXPECT_EQ(fetched, 1);
  }
  metrics::Enable(false);
}

}  // namespace
}  // namespace varnhold::http
