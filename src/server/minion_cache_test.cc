#include "server/minion_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <thread>

#include "platform/capture_sink.h"
#include "server/test_sources.h"

namespace varnhold::server {
namespace {

using namespace std::chrono_literals;
using testing::SlowSource;

// The tests' clock: stands still but for what a test moves it on by.
std::atomic<std::int64_t> g_advanced_ms{0};
MinionCache::Clock::time_point AdvancedNow() {
  static const MinionCache::Clock::time_point start = MinionCache::Clock::now();
  return start + std::chrono::milliseconds(g_advanced_ms.load());
}

class MinionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_advanced_ms = 0;
    auto p = FetchPool::Start(4, 64, nullptr);
    ASSERT_TRUE(p);
    pool_ = std::move(*p);
  }
  std::shared_ptr<MinionCache> Cache(std::shared_ptr<SlowSource> src,
                                     std::chrono::milliseconds ttl) {
    return std::make_shared<MinionCache>(std::move(src), ttl, pool_.get(), nullptr, 0ms,
                                         &AdvancedNow);
  }
  // One Fetch, waited for.
  static Result<MinionEntryPtr> FetchNow(MinionCache& c, std::string_view id) {
    std::promise<Result<MinionEntryPtr>> p;
    c.Fetch(id, [&](Result<MinionEntryPtr> r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  }
  std::unique_ptr<FetchPool> pool_;
};

// The answers fetches got ("ok", "unknown" or the error's text), in the order they came.
class Collected {
 public:
  MinionCache::Done Done() {
    return [this](Result<MinionEntryPtr> r) {
      std::lock_guard lock(mu_);
      got_.push_back(!r ? r.error().Text() : *r ? "ok" : "unknown");
      cv_.notify_all();
    };
  }
  // The first `n` answers; the limit only catches a hang.
  std::vector<std::string> Wait(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// Many requests for one minion at once share one Get; every one of them gets the record.
TEST_F(MinionCacheTest, ConcurrentRequestsShareOneGet) {
  auto src = std::make_shared<SlowSource>(std::vector<std::string>{"a"},
                                          std::map<std::string, std::chrono::milliseconds>{});
  src->Hold("a");
  auto cache = Cache(src, 60s);
  constexpr int kN = 50;
  std::latch all(kN);
  std::atomic<int> got{0};
  for (int i = 0; i < kN; ++i) {
    cache->Fetch("a", [&](Result<MinionEntryPtr> r) {
      if (r && *r && (*r)->id == "a") ++got;
      all.count_down();
    });
    if (i == 0) src->WaitHeldBegun();  // the others come while the first Get is held
  }
  src->Release();
  all.wait();
  EXPECT_EQ(got, kN);
  EXPECT_EQ(src->Gets("a"), 1);
  // Within the time-to-live the record is at hand, without another Get.
  auto again = cache->TryGet("a");
  ASSERT_TRUE(again.has_value());
  ASSERT_NE(*again, nullptr);
  ASSERT_TRUE(FetchNow(*cache, "a"));
  EXPECT_EQ(src->Gets("a"), 1);
}

// What is kept, and for how long: the table runs a sequence of fetches per case.
TEST_F(MinionCacheTest, KeepingRules) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ttl;
    std::string id;
    bool clear_between;
    std::chrono::milliseconds advance;  // of the clock between the fetches
    int gets_after_two;
  } cases[] = {
      {"kept within ttl", 10s, "a", false, 9999ms, 1},
      {"ttl 0 keeps nothing", 0ms, "a", false, 0ms, 2},
      {"expired at the ttl", 10s, "a", false, 10s, 2},
      {"Clear empties", 10s, "a", true, 0ms, 2},
      {"unknown minion not kept", 10s, "nosuch", false, 0ms, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = std::make_shared<SlowSource>(std::vector<std::string>{"a"},
                                            std::map<std::string, std::chrono::milliseconds>{});
    auto cache = Cache(src, c.ttl);
    auto first = FetchNow(*cache, c.id);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first == nullptr, c.id == "nosuch");
    g_advanced_ms = c.advance.count();
    if (c.clear_between) cache->Clear();
    ASSERT_TRUE(FetchNow(*cache, c.id));
    EXPECT_EQ(src->Gets(c.id), c.gets_after_two);
  }
}

// A roster search keeps what it assembles as a Fetch keeps what Get gives: for the ttl, and not
// when a reload came between taking the search's records and keeping.
TEST_F(MinionCacheTest, SearchKeepsLikeAFetch) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ttl;
    bool clear_before_taking;
    bool clear_after_taking;
    bool want_kept;
  } cases[] = {
      {"kept within ttl", 10s, false, false, true},
      {"ttl 0 keeps nothing", 0ms, false, false, false},
      {"reload while searching", 10s, false, true, false},
      {"search after a reload", 10s, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = std::make_shared<SlowSource>(std::vector<std::string>{"a"},
                                            std::map<std::string, std::chrono::milliseconds>{});
    auto cache = Cache(src, c.ttl);
    if (c.clear_before_taking) cache->Clear();
    auto search = cache->ForSearch();
    if (c.clear_after_taking) cache->Clear();
    EXPECT_FALSE(search->TryGet("a").has_value());
    auto rec = std::make_shared<datasources::Minion>();
    ASSERT_TRUE(rec->UnmarshalJSON(testing::MinimalRecordJson("a")));
    search->Keep(NewMinionEntry("a", std::move(rec)));

    EXPECT_EQ(cache->TryGet("a").has_value(), c.want_kept);
    EXPECT_EQ(search->TryGet("a").has_value(), c.want_kept);
    ASSERT_TRUE(FetchNow(*cache, "a"));
    EXPECT_EQ(src->Gets("a"), c.want_kept ? 0 : 1);
  }
}

// The plain search (List, match, Get) takes kept records and keeps what it looked up.
TEST_F(MinionCacheTest, DefaultSearchReusesAndKeeps) {
  auto src = std::make_shared<SlowSource>(std::vector<std::string>{"a", "b"},
                                          std::map<std::string, std::chrono::milliseconds>{});
  auto cache = Cache(src, 10s);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(src->Search("glob", "*", RosterDefaults(), *cache->ForSearch()));
  }
  EXPECT_EQ(src->Gets("a"), 1);
  EXPECT_EQ(src->Gets("b"), 1);
  EXPECT_TRUE(cache->TryGet("b").has_value());
}

// A failing source answers every waiter with its error (a throw of anything with a generic
// one), and the next request asks again instead of joining a lookup that never lands.
TEST_F(MinionCacheTest, FailingSourceAnswersAllWaiters) {
  struct Case {
    std::string name;
    void (SlowSource::*breakIt)(std::string);
    std::string want;
  };
  const std::vector<Case> cases = {
      {"error", &SlowSource::FailOn, "the service is down"},
      {"throw", &SlowSource::ThrowOn, "internal error while looking up the minion"},
      {"throw non-std", &SlowSource::ThrowOtherOn, "internal error while looking up the minion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = std::make_shared<SlowSource>(std::vector<std::string>{"a"},
                                            std::map<std::string, std::chrono::milliseconds>{});
    ((*src).*c.breakIt)("a");
    src->Hold("a");
    auto cache = Cache(src, 10s);
    Collected texts;
    cache->Fetch("a", texts.Done());
    src->WaitHeldBegun();
    for (int i = 0; i < 2; ++i) cache->Fetch("a", texts.Done());  // join the held lookup
    src->Release();
    EXPECT_EQ(texts.Wait(3), std::vector<std::string>(3, c.want));
    cache->Fetch("a", texts.Done());
    EXPECT_EQ(texts.Wait(4).size(), 4u);
    EXPECT_EQ(src->Gets("a"), 2);
  }
}

// Lookups still queued when the fetch threads stop are answered, not left waiting.
TEST_F(MinionCacheTest, StopAnswersQueuedLookups) {
  auto one = FetchPool::Start(1, 8, nullptr);
  ASSERT_TRUE(one);
  auto src = std::make_shared<SlowSource>(std::vector<std::string>{"a", "b"},
                                          std::map<std::string, std::chrono::milliseconds>{});
  src->Hold("a");
  auto cache = std::make_shared<MinionCache>(src, 10s, one->get(), nullptr);
  Collected a, b;
  cache->Fetch("a", a.Done());
  src->WaitHeldBegun();
  cache->Fetch("b", b.Done());
  cache->Fetch("b", b.Done());
  auto stopped =
      std::async(std::launch::async, [&] { return (*one)->Stop(std::chrono::minutes(1)); });
  EXPECT_EQ(b.Wait(2), std::vector<std::string>(2, "server stopping, try again later"));
  src->Release();
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(a.Wait(1), std::vector<std::string>{"ok"});
  EXPECT_EQ(src->Gets("b"), 0);
}

// With stale_if_error a failed lookup is answered with the minion's last good record, logged
// as stale, while that record is within the window past its expiry; off, or beyond the window,
// the failure is answered. A stale answer still follows a real attempt at the source.
TEST_F(MinionCacheTest, StaleRecordOnlyWhenOnAndOnlyWithinTheWindow) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ttl, stale, advance;
    bool stale_answer;
  } cases[] = {
      {"off", 0ms, 0ms, 0ms, false},
      {"off, kept record expired", 10s, 0ms, 11s, false},
      {"on, within the window", 0ms, 60s, 59s, true},
      {"on, within the window after the ttl", 10s, 60s, 69s, true},
      {"on, beyond the window", 0ms, 60s, 61s, false},
      {"on, beyond the window after the ttl", 10s, 60s, 71s, false},
      {"on, the last moment of the window", 10s, 60s, 69999ms, true},
      {"on, at the window's end", 10s, 60s, 70s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_advanced_ms = 0;
    platform::MultiLogger log("test", false);
    auto sink = std::make_unique<platform::CaptureSink>();
    platform::CaptureSink* lines = sink.get();
    ASSERT_TRUE(log.AddSink("capture", std::unique_ptr<platform::Sink>(std::move(sink))));
    auto src = std::make_shared<SlowSource>(std::vector<std::string>{"a"},
                                            std::map<std::string, std::chrono::milliseconds>{});
    auto cache =
        std::make_shared<MinionCache>(src, c.ttl, pool_.get(), &log, c.stale, &AdvancedNow);
    auto first = FetchNow(*cache, "a");
    ASSERT_TRUE(first && *first);
    src->FailOn("a");
    g_advanced_ms = c.advance.count();
    auto r = FetchNow(*cache, "a");
    EXPECT_EQ(src->Gets("a"), 2);
    std::string logged;
    for (const auto& l : lines->Lines()) logged += l + "\n";
    if (c.stale_answer) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *first);
      EXPECT_NE(logged.find("stale record of 'a'"), std::string::npos) << logged;
      EXPECT_NE(logged.find("the service is down"), std::string::npos) << logged;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "the service is down");
      EXPECT_EQ(logged.find("stale"), std::string::npos) << logged;
    }
    // A stale record is never answered as a fresh one: every row is past the record's ttl.
    EXPECT_FALSE(cache->TryGet("a").has_value());
  }
}

// Any failure of a lookup is covered by a stale record within the window: a thrown error, a
// throw of anything, and a full fetch queue (the source is then not asked at all).
TEST_F(MinionCacheTest, StaleRecordStandsInForEveryKindOfFailure) {
  enum class Failure { kThrow, kThrowOther, kBusy };
  const struct {
    const char* name;
    Failure failure;
    int gets;  // of "a", the first included
  } cases[] = {
      {"throw", Failure::kThrow, 2},
      {"throw non-std", Failure::kThrowOther, 2},
      {"server busy", Failure::kBusy, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_advanced_ms = 0;
    auto small = FetchPool::Start(1, 1, nullptr);
    ASSERT_TRUE(small);
    auto src = std::make_shared<SlowSource>(std::vector<std::string>{"a", "b", "c"},
                                            std::map<std::string, std::chrono::milliseconds>{});
    platform::MultiLogger log("test", false);
    auto sink = std::make_unique<platform::CaptureSink>();
    platform::CaptureSink* lines = sink.get();
    ASSERT_TRUE(log.AddSink("capture", std::unique_ptr<platform::Sink>(std::move(sink))));
    auto cache = std::make_shared<MinionCache>(src, 10s, small->get(), &log, 60s, &AdvancedNow);
    auto first = FetchNow(*cache, "a");
    ASSERT_TRUE(first && *first);
    g_advanced_ms = 30000;
    Collected held;
    switch (c.failure) {
      case Failure::kThrow:
        src->ThrowOn("a");
        break;
      case Failure::kThrowOther:
        src->ThrowOtherOn("a");
        break;
      case Failure::kBusy:
        // "b" holds the one thread and "c" the one place in the queue.
        src->Hold("b");
        cache->Fetch("b", held.Done());
        src->WaitHeldBegun();
        cache->Fetch("c", held.Done());
        break;
    }
    auto r = FetchNow(*cache, "a");
    src->Release();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, *first);
    EXPECT_EQ(src->Gets("a"), c.gets);
    std::string logged;
    for (const auto& l : lines->Lines()) logged += l + "\n";
    EXPECT_NE(logged.find("stale record of 'a'"), std::string::npos) << logged;
    if (c.failure == Failure::kBusy) {
      EXPECT_NE(logged.find("server busy"), std::string::npos) << logged;  // the queue was full
      EXPECT_EQ(held.Wait(2), (std::vector<std::string>{"ok", "ok"}));
    }
  }
}

// A minion that the source no longer knows drops its kept record: a later failure is answered
// as the failure, not with the record of a minion that is gone.
TEST_F(MinionCacheTest, UnknownMinionDropsItsKeptRecord) {
  auto src = std::make_shared<SlowSource>(std::vector<std::string>{"a"},
                                          std::map<std::string, std::chrono::milliseconds>{});
  auto cache = std::make_shared<MinionCache>(src, 0ms, pool_.get(), nullptr, 600s);
  Collected got;
  cache->Fetch("a", got.Done());
  ASSERT_EQ(got.Wait(1).back(), "ok");
  src->Forget("a");
  cache->Fetch("a", got.Done());
  ASSERT_EQ(got.Wait(2).back(), "unknown");
  src->FailOn("a");
  cache->Fetch("a", got.Done());
  EXPECT_EQ(got.Wait(3).back(), "the service is down");
  EXPECT_EQ(src->Gets("a"), 3);
}

// A reload's cache takes the old one's records as stand-ins for failures only: never answered
// as fresh (the new sources are asked), answered when the new source fails within the new
// configuration's stale window, and not at all when that window is 0.
TEST_F(MinionCacheTest, RecordsOutliveAReloadAsStaleStandInsOnly) {
  struct Case {
    const char* name;
    std::chrono::milliseconds new_stale;
    std::chrono::milliseconds advance;  // after the reload
    bool new_source_fails;
    std::string want;
    bool stale_logged;
  } cases[] = {
      {"new source answers", 600s, 0ms, false, "ok", false},
      {"new source fails", 600s, 0ms, true, "ok", true},
      {"new source fails, window over", 600s, 600s, true, "the service is down", false},
      {"new source fails, no window", 0ms, 0ms, true, "the service is down", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_advanced_ms = 0;
    platform::MultiLogger log("test", false);
    auto sink = std::make_unique<platform::CaptureSink>();
    platform::CaptureSink* lines = sink.get();
    ASSERT_TRUE(log.AddSink("capture", std::unique_ptr<platform::Sink>(std::move(sink))));
    auto old_src = std::make_shared<SlowSource>(std::vector<std::string>{"a"},
                                                std::map<std::string, std::chrono::milliseconds>{});
    auto old_cache =
        std::make_shared<MinionCache>(old_src, 600s, pool_.get(), &log, 600s, &AdvancedNow);
    auto first = FetchNow(*old_cache, "a");
    ASSERT_TRUE(first && *first);

    auto new_src = std::make_shared<SlowSource>(std::vector<std::string>{"a"},
                                                std::map<std::string, std::chrono::milliseconds>{});
    if (c.new_source_fails) new_src->FailOn("a");
    auto new_cache =
        std::make_shared<MinionCache>(new_src, 600s, pool_.get(), &log, c.new_stale, &AdvancedNow);
    new_cache->CarryOver(*old_cache);
    g_advanced_ms = c.advance.count();
    EXPECT_FALSE(new_cache->TryGet("a").has_value());  // fresh under the old sources only
    auto r = FetchNow(*new_cache, "a");
    EXPECT_EQ(new_src->Gets("a"), 1);
    EXPECT_EQ(!r ? r.error().Text() : *r ? "ok" : "unknown", c.want);
    if (r && c.new_source_fails) {
      EXPECT_EQ(*r, *first);
    }
    std::string logged;
    for (const auto& l : lines->Lines()) logged += l + "\n";
    EXPECT_EQ(logged.find("stale record of 'a'") != std::string::npos, c.stale_logged) << logged;
  }
}

// A full fetch queue refuses at once instead of queueing without bound.
TEST_F(MinionCacheTest, FullQueueAnswersBusy) {
  auto small = FetchPool::Start(1, 1, nullptr);
  ASSERT_TRUE(small);
  auto src = std::make_shared<SlowSource>(std::vector<std::string>{"a", "b", "c"},
                                          std::map<std::string, std::chrono::milliseconds>{});
  src->Hold("a");
  auto cache = std::make_shared<MinionCache>(src, 10s, small->get(), nullptr);
  std::latch all(3);
  std::vector<std::string> texts(3);
  const char* ids[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    cache->Fetch(ids[i], [&, i](Result<MinionEntryPtr> r) {
      texts[static_cast<std::size_t>(i)] = r ? "ok" : r.error().Text();
      all.count_down();
    });
    // The one thread runs "a" before "b" is queued; "c" then finds the queue full.
    if (i == 0) src->WaitHeldBegun();
  }
  EXPECT_EQ(texts[2], "server busy, try again later");  // answered at once, "a" still running
  src->Release();
  all.wait();
  EXPECT_EQ(texts, (std::vector<std::string>{"ok", "ok", "server busy, try again later"}));
}

// VMs over two sites: "a" and "c" in site 1 (through an address's prefix, and their own), "b" in
// site 2; "a" has tenant 1 of group 11.
std::shared_ptr<SlowSource> SiteSource() {
  auto src = std::make_shared<SlowSource>(std::vector<std::string>{"a", "b", "c"},
                                          std::map<std::string, std::chrono::milliseconds>{});
  src->SetRecord("a", R"({"ID": "a", "vault": {}, "is_virtual": true, "netbox": {"id": 8,
      "name": "a", "tenant": {"id": 1, "name": "t", "group": {"id": 11, "name": "g"}},
      "net_ifaces": [{"id": 51, "name": "ens3", "addresses": [{"id": 41,
        "address": "192.0.2.5/24", "address_prefix_config": {"id": 3, "prefix": "192.0.2.0/24",
        "site": {"id": 1}}}]}]}})");
  src->SetRecord("b", R"({"ID": "b", "vault": {}, "is_virtual": true,
      "netbox": {"id": 9, "name": "b", "site": {"id": 2, "name": "dc2"}}})");
  src->SetRecord("c", R"({"ID": "c", "vault": {}, "is_virtual": true,
      "netbox": {"id": 10, "name": "c", "site": {"id": 1, "name": "dc1"}}})");
  return src;
}

// A change drops the records it names and those built from the objects it names, and no other.
TEST_F(MinionCacheTest, ForgetDropsWhatAChangeConcerns) {
  struct Case {
    std::string_view what;
    MinionCache::Change change;
    std::vector<std::string> dropped;
  };
  const std::vector<Case> cases = {
      {"a minion by name", {.minions = {"a"}}, {"a"}},
      {"a site", {.refs = {"site:1"}, .unnamed = true}, {"a", "c"}},
      {"a VM by ID", {.refs = {"virtualmachine:9"}}, {"b"}},
      {"an interface", {.refs = {"vminterface:51"}}, {"a"}},
      {"an address", {.refs = {"ipaddress:41"}}, {"a"}},
      {"a prefix", {.refs = {"prefix:3"}, .unnamed = true}, {"a"}},
      {"a tenant group", {.refs = {"tenantgroup:11"}, .unnamed = true}, {"a"}},
      {"nothing kept", {.minions = {"zzz"}, .refs = {"site:7"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto src = SiteSource();
    auto cache = Cache(src, 60s);
    cache->TrackChanges();
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(FetchNow(*cache, id));
    EXPECT_EQ(cache->Forget(c.change), c.dropped.size());
    for (const char* id : {"a", "b", "c"}) {
      ASSERT_TRUE(FetchNow(*cache, id));
      const bool dropped = std::find(c.dropped.begin(), c.dropped.end(), id) != c.dropped.end();
      EXPECT_EQ(src->Gets(id), dropped ? 2 : 1) << id;
    }
  }
}

// A change while a lookup of its minion is up: that lookup's waiters are answered, but its
// record (read before the change) is not kept; a request after the change starts a lookup of
// its own, whose record is kept. For a change that names no minion, the same for every lookup.
TEST_F(MinionCacheTest, ChangeDuringALookupKeepsItsRecordOut) {
  struct Case {
    std::string_view what;
    MinionCache::Change change;
  };
  const std::vector<Case> cases = {
      {"by name", {.minions = {"a"}}},
      {"a shared object", {.refs = {"site:1"}, .unnamed = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto src = SiteSource();
    auto cache = Cache(src, 60s);
    cache->TrackChanges();
    src->Hold("a");
    Collected answers;
    cache->Fetch("a", answers.Done());
    src->WaitHeldBegun();
    cache->Forget(c.change);
    cache->Fetch("a", answers.Done());  // after the change: not joined to the first
    src->Release();
    EXPECT_EQ(answers.Wait(2), (std::vector<std::string>{"ok", "ok"}));
    EXPECT_EQ(src->Gets("a"), 2);
    ASSERT_TRUE(FetchNow(*cache, "a"));
    EXPECT_EQ(src->Gets("a"), 2) << "the lookup after the change was not kept";
  }
}

}  // namespace
}  // namespace varnhold::server
