// The single-flight cache: every caller answered once whatever the fetch does, one fetch per key
// at a time, what is kept and for how long on an injected clock, Clear during a fetch, and
// values adopted as stand-ins only.
#include "platform/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <stdexcept>
#include <thread>

namespace varnhold::platform {
namespace {

using namespace std::chrono_literals;
using Cache = SingleFlightCache<int>;

// The tests' clock: a fixed point moved on by what a test sets.
std::atomic<std::int64_t> g_now_ms{0};
Cache::Clock::time_point TestNow() {
  return Cache::Clock::time_point(std::chrono::milliseconds(g_now_ms.load()));
}

// The answers callers got, as texts ("7" or the error's text), in the order they came.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;

  Cache::Waiter Waiter() {
    return [this](const Cache::Answer& a) {
      std::lock_guard lock(mu);
      got.push_back(a ? std::to_string(*a) : a.error().Text());
      cv.notify_all();
    };
  }
  // The first `n` answers; the limit only catches a hang.
  std::vector<std::string> Wait(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return got.size() >= n; });
    return got;
  }
};

Cache::Options Opts(std::chrono::milliseconds ttl, std::chrono::milliseconds stale = 0ms) {
  return {.ttl = ttl,
          .stale = stale,
          .now = &TestNow,
          .thrown = [](const std::string& key, const std::string& what) {
            return Error::New("fetching " + key + " threw: " + what);
          }};
}

// Whatever the fetch does (fail, throw a std::exception, throw anything else, or never run),
// the first caller and every caller that joined get one answer, and the next caller starts a
// new fetch instead of joining a dead one.
TEST(SingleFlightCacheTest, EveryWaiterIsAnsweredWhateverTheFetchDoes) {
  struct Case {
    const char* name;
    std::function<void(Cache::Flight&)> land;
    std::string want;
  };
  const Case cases[] = {
      {"fails",
       [](Cache::Flight& f) { f.Run([] { return Cache::Answer(Fail(Error::New("down"))); }); },
       "down"},
      {"throws a std::exception",
       [](Cache::Flight& f) {
         f.Run([]() -> Cache::Answer { throw std::runtime_error("broke"); });
       },
       "fetching k threw: broke"},
      {"throws something else",
       [](Cache::Flight& f) { f.Run([]() -> Cache::Answer { throw 42; }); },
       "fetching k threw: unknown exception"},
      {"is dropped unrun", [](Cache::Flight&) {},
       "internal error: a lookup ended without an answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_now_ms = 0;
    Cache cache(Opts(60s, 60s));
    Answers answers;
    auto first = cache.Ask("k", answers.Waiter());
    ASSERT_EQ(first.event, Cache::Event::kMiss);
    ASSERT_TRUE(first.flight.has_value());
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(cache.Ask("k", answers.Waiter()).event, Cache::Event::kJoin);
    {
      Cache::Flight flight = std::move(*first.flight);
      first.flight.reset();
      c.land(flight);
    }
    EXPECT_EQ(answers.Wait(4), std::vector<std::string>(4, c.want));
    EXPECT_EQ(cache.Size(), 0u);

    auto again = cache.Ask("k", answers.Waiter());
    ASSERT_EQ(again.event, Cache::Event::kMiss);
    again.flight->Run([] { return Cache::Answer(7); });
    EXPECT_EQ(answers.Wait(5).back(), "7");
  }
}

// A waiter that throws does not keep the others from their answers.
TEST(SingleFlightCacheTest, ThrowingWaiterDoesNotStopTheOthers) {
  Cache cache(Opts(0ms));
  Answers answers;
  auto first = cache.Ask("k", answers.Waiter());
  cache.Ask("k", [](const Cache::Answer&) { throw 42; });
  cache.Ask("k", answers.Waiter());
  first.flight->Run([] { return Cache::Answer(1); });
  EXPECT_EQ(answers.Wait(2), (std::vector<std::string>{"1", "1"}));
}

// Many threads asking at once while one fetch is held: one fetch, every caller answered.
TEST(SingleFlightCacheTest, ConcurrentCallersShareOneFetch) {
  Cache cache(Opts(60s));
  constexpr int kN = 16;
  Answers answers;
  std::atomic<int> fetches{0};
  std::latch asked(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&] {
      auto r = cache.Ask("k", answers.Waiter());
      asked.count_down();
      if (r.flight) {
        r.flight->Run([&] {
          asked.wait();  // every other caller has joined or been answered
          ++fetches;
          return Cache::Answer(3);
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(answers.Wait(kN), std::vector<std::string>(kN, "3"));
}

// A Clear while a fetch is up: its callers are still answered, but what it brings is not
// kept, and a caller after the Clear starts a fetch of its own, whose answer is kept.
TEST(SingleFlightCacheTest, ClearDuringAFetch) {
  Cache cache(Opts(60s));
  Answers answers;
  auto before = cache.Ask("k", answers.Waiter());
  cache.Clear();
  auto after = cache.Ask("k", answers.Waiter());
  ASSERT_EQ(after.event, Cache::Event::kMiss);
  before.flight->Run([] { return Cache::Answer(1); });
  EXPECT_EQ(answers.Wait(1), std::vector<std::string>{"1"});
  EXPECT_FALSE(cache.Fresh("k").has_value());
  after.flight->Run([] { return Cache::Answer(2); });
  EXPECT_EQ(answers.Wait(2), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(cache.Fresh("k"), 2);
}

// A change while a fetch of "k" is up and another key's value is kept: what the fetch brings is
// kept only when the change is not about "k", and a caller after it joins that fetch only then;
// a value of another key put with a generation read before is refused after a change of every
// key; the other kept value goes only with a Clear.
TEST(SingleFlightCacheTest, ChangesDuringAFetch) {
  struct Case {
    std::string_view what;
    std::function<void(Cache&)> change;
    bool about_k;
    bool every_key;
    bool other_kept;
  };
  const std::vector<Case> cases = {
      {"Drop of the key", [](Cache& c) { EXPECT_FALSE(c.Drop("k")); }, true, false, true},
      {"Drop of another key", [](Cache& c) { EXPECT_FALSE(c.Drop("x")); }, false, false, true},
      {"DropIf matching the key",
       [](Cache& c) { EXPECT_EQ(c.DropIf([](std::string_view k) { return k == "k"; }), 0u); }, true,
       false, true},
      {"Supersede", [](Cache& c) { c.Supersede(); }, true, true, true},
      {"Clear", [](Cache& c) { c.Clear(); }, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cache cache(Opts(60s));
    Answers answers;
    cache.Put("other", 5, cache.Generation());
    const std::uint64_t read_before = cache.Generation();
    auto before = cache.Ask("k", answers.Waiter());
    c.change(cache);
    auto after = cache.Ask("k", answers.Waiter());
    EXPECT_EQ(after.event, c.about_k ? Cache::Event::kMiss : Cache::Event::kJoin);
    before.flight->Run([] { return Cache::Answer(1); });
    EXPECT_EQ(answers.Wait(1).front(), "1");
    EXPECT_EQ(cache.Fresh("k").has_value(), !c.about_k);
    EXPECT_EQ(cache.Fresh("other").has_value(), c.other_kept);
    cache.Put("p", 3, read_before);
    EXPECT_EQ(cache.Fresh("p").has_value(), !c.every_key);
    if (after.flight) {
      after.flight->Run([] { return Cache::Answer(2); });
      EXPECT_EQ(cache.Fresh("k"), 2);
    }
  }
}

// Dropping a kept value: it is gone, and a later fetch of its key is kept again.
TEST(SingleFlightCacheTest, DropForgetsAKeptValue) {
  Cache cache(Opts(60s));
  cache.Put("site/1", 1, cache.Generation());
  cache.Put("site/2", 2, cache.Generation());
  EXPECT_EQ(cache.DropIf([](std::string_view k) { return k.ends_with("/1"); }), 1u);
  EXPECT_FALSE(cache.Fresh("site/1").has_value());
  EXPECT_EQ(cache.Fresh("site/2"), 2);
  EXPECT_TRUE(cache.Drop("site/2"));
  EXPECT_FALSE(cache.Drop("site/2"));
  Answers answers;
  auto again = cache.Ask("site/1", answers.Waiter());
  ASSERT_EQ(again.event, Cache::Event::kMiss);
  again.flight->Run([] { return Cache::Answer(7); });
  EXPECT_EQ(cache.Fresh("site/1"), 7);
}

// How long a value serves, fresh and as a stand-in for a failed fetch, on the test clock; a
// value that says there is nothing (kForget) drops the kept one; values adopted from another
// cache stand in for failures only, for the adopting cache's `stale`.
TEST(SingleFlightCacheTest, KeepingOnTheClock) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ttl, stale;
    bool forget;  // a second fetch, before the failure, says there is nothing
    bool adopt;   // the failure meets a new cache that adopted the first's values
    std::chrono::milliseconds adopt_stale;
    std::chrono::milliseconds failed_at;  // when the failing fetch lands
    bool fresh_before;                    // kept fresh just before the failure
    bool stand_in;                        // the failure is answered with the kept value
  } cases[] = {
      {"fresh within ttl", 10s, 0ms, false, false, 0ms, 9999ms, true, false},
      {"expired at ttl", 10s, 0ms, false, false, 0ms, 10s, false, false},
      {"stand-in within the window", 10s, 60s, false, false, 0ms, 69s, false, true},
      {"beyond the window", 10s, 60s, false, false, 0ms, 70s, false, false},
      {"nothing kept with ttl and stale 0", 0ms, 0ms, false, false, 0ms, 0ms, false, false},
      {"forgotten", 0ms, 60s, true, false, 0ms, 1s, false, false},
      {"adopted: never fresh, a stand-in", 10s, 60s, false, true, 60s, 1s, false, true},
      {"adopted: the new window counts from adoption", 600s, 0ms, false, true, 60s, 59999ms, false,
       true},
      {"adopted: beyond the new window", 600s, 0ms, false, true, 60s, 60s, false, false},
      {"adopted: nothing without stale", 10s, 60s, false, true, 0ms, 1s, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_now_ms = 0;
    std::vector<std::string> stale_used;
    Cache::Options o = Opts(c.ttl, c.stale);
    o.stale_used = [&](const std::string& key, Cache::Clock::duration age, const Error& why) {
      stale_used.push_back(
          key + " " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) +
          " s: " + why.Text());
    };
    Cache first(o);
    Answers answers;
    first.Ask("k", answers.Waiter()).flight->Run([] { return Cache::Answer(5); });
    if (c.forget) {
      first.Ask("k", answers.Waiter())
          .flight->Run([] { return Cache::Answer(0); },
                       [](const int&) { return Cache::Keeping::kForget; });
    }
    Cache::Options next_opts = Opts(c.ttl, c.adopt_stale);
    next_opts.stale_used = o.stale_used;
    Cache next(next_opts);
    if (c.adopt) next.AdoptStale(first);
    Cache& asked = c.adopt ? next : first;

    g_now_ms = std::chrono::milliseconds(c.failed_at).count();
    EXPECT_EQ(asked.Fresh("k").has_value(), c.fresh_before);
    if (c.fresh_before) continue;
    auto r = asked.Ask("k", answers.Waiter());
    ASSERT_EQ(r.event, Cache::Event::kMiss);
    r.flight->Run([] { return Cache::Answer(Fail(Error::New("down"))); });
    const std::string got = answers.Wait(c.forget ? 3 : 2).back();
    if (c.stand_in) {
      EXPECT_EQ(got, "5");
      const std::string age =
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.failed_at).count());
      EXPECT_EQ(stale_used, std::vector<std::string>{"k " + age + " s: down"});
    } else {
      EXPECT_EQ(got, "down");
      EXPECT_TRUE(stale_used.empty());
    }
  }
}

}  // namespace
}  // namespace varnhold::platform
