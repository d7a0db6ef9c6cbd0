#include "datasources/vault/source/derived_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace varnhold::vault {
namespace {

InputDigest Digest(std::string_view text) { return *DigestOfInputs({text}); }

std::shared_ptr<const std::string> Value(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

TEST(DerivedCacheTest, ASlotAnswersOnlyForTheInputsItsValueWasMadeFrom) {
  DerivedCache<std::string> cache(4);
  EXPECT_EQ(cache.Find("01", Digest("a")), nullptr);
  cache.Put("01", Digest("a"), Value("from a"));
  ASSERT_NE(cache.Find("01", Digest("a")), nullptr);
  EXPECT_EQ(*cache.Find("01", Digest("a")), "from a");
  EXPECT_EQ(cache.Find("01", Digest("b")), nullptr) << "other inputs, same serial";
  EXPECT_EQ(cache.Find("02", Digest("a")), nullptr) << "same inputs, other serial";

  // New inputs for a serial replace its value; the old inputs no longer answer.
  auto held = cache.Find("01", Digest("a"));
  cache.Put("01", Digest("b"), Value("from b"));
  EXPECT_EQ(cache.Find("01", Digest("a")), nullptr);
  EXPECT_EQ(*cache.Find("01", Digest("b")), "from b");
  EXPECT_EQ(*held, "from a") << "a value handed out stays valid";
}

TEST(DerivedCacheTest, TheDigestTellsWhereOnePartEndsAndTheNextBegins) {
  EXPECT_NE(DigestOfInputs({"ab", "c"}), DigestOfInputs({"a", "bc"}));
  EXPECT_NE(DigestOfInputs({"a", ""}), DigestOfInputs({"a"}));
  EXPECT_EQ(DigestOfInputs({"a", "bc"}), DigestOfInputs({"a", "bc"}));
}

TEST(DerivedCacheTest, TheLeastRecentlyUsedSlotGoesBeyondTheCapacity) {
  DerivedCache<std::string> cache(2);
  cache.Put("01", Digest("1"), Value("1"));
  cache.Put("02", Digest("2"), Value("2"));
  ASSERT_NE(cache.Find("01", Digest("1")), nullptr);  // "02" is now the least recently used
  cache.Put("03", Digest("3"), Value("3"));
  EXPECT_NE(cache.Find("01", Digest("1")), nullptr);
  EXPECT_EQ(cache.Find("02", Digest("2")), nullptr);
  EXPECT_NE(cache.Find("03", Digest("3")), nullptr);
  // Replacing a slot's value does not add a slot.
  cache.Put("03", Digest("3b"), Value("3b"));
  EXPECT_NE(cache.Find("01", Digest("1")), nullptr);
  EXPECT_NE(cache.Find("03", Digest("3b")), nullptr);
}

// Many threads storing, replacing, evicting and reading a few slots at once: every value found
// is the one made from the digest it was asked with (run under ThreadSanitizer too).
TEST(DerivedCacheTest, ManyThreadsAtOnceNeverSeeAnotherInputsValue) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  const std::vector<std::string> serials = {"01", "02", "03", "04", "05"};
  const std::vector<std::string> inputs = {"key A", "key B", "key C"};
  std::vector<InputDigest> digests;
  for (const auto& in : inputs) digests.push_back(Digest(in));

  DerivedCache<std::string> cache(3);  // fewer slots than serials: eviction runs all along
  std::barrier start(kThreads);
  std::atomic<int> wrong{0};
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        // Two serials asked often, three now and then, which evicts.
        const int pick = i % 4 != 0 ? (i + t) % 2 : 2 + (i + t) % 3;
        const std::string& serial = serials[static_cast<std::size_t>(pick)];
        // The inputs of a serial change every few rounds, differently on each thread.
        const std::size_t which = static_cast<std::size_t>(i / 50 + t) % inputs.size();
        if (auto v = cache.Find(serial, digests[which])) {
          found.fetch_add(1);
          if (*v != serial + "/" + inputs[which]) wrong.fetch_add(1);
        } else {
          cache.Put(serial, digests[which], Value(serial + "/" + inputs[which]));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(found.load(), 0) << "the threads shared no value: the check proved nothing";
}

// Many callers asking for one slot at once while its value is being made (the maker holds until
// every caller has asked): the value is made once and every caller gets it. A caller that asks
// after the making has landed finds the kept value.
TEST(DerivedCacheTest, CallersAskingAtOnceShareOneMaking) {
  constexpr int kCallers = 16;
  DerivedCache<std::string> cache(4);
  std::atomic<int> makings{0};
  std::latch asked(kCallers);
  auto make = [&]() -> DerivedCache<std::string>::Made {
    if (makings.fetch_add(1) == 0) asked.wait();  // the first maker holds
    return Value("made");
  };
  std::vector<std::string> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      asked.count_down();
      auto v = cache.FindOrMake("01", Digest("a"), make);
      got[static_cast<std::size_t>(i)] = v ? **v : v.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(makings.load(), 1);
  EXPECT_EQ(got, std::vector<std::string>(kCallers, "made"));
}

// What a making gives is answered as it is; only a value it is allowed to keep spares the next
// caller a making, and never a caller with other inputs for the same slot.
TEST(DerivedCacheTest, OnlyKeepableValuesAreKept) {
  struct Case {
    const char* name;
    bool fails;
    bool keepable;
    int makings_after_two_calls;
  };
  const Case cases[] = {
      {"a kept value", false, true, 1},
      {"an error", true, true, 2},
      {"a value not to keep", false, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DerivedCache<std::string> cache(4);
    int makings = 0;
    auto make = [&]() -> DerivedCache<std::string>::Made {
      ++makings;
      if (c.fails) return Fail(Error::New("no bundle"));
      return Value("made");
    };
    auto keep = [&](const std::string&) { return c.keepable; };
    for (int call = 0; call < 2; ++call) {
      auto v = cache.FindOrMake("01", Digest("a"), make, keep);
      EXPECT_EQ(v ? **v : v.error().Text(), c.fails ? "no bundle" : "made");
    }
    EXPECT_EQ(makings, c.makings_after_two_calls);
    auto other = cache.FindOrMake("01", Digest("b"),
                                  [] { return DerivedCache<std::string>::Made(Value("from b")); });
    ASSERT_TRUE(other);
    EXPECT_EQ(**other, "from b");
  }
}

}  // namespace
}  // namespace varnhold::vault
