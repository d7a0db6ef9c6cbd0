/*
 * Checks that an aggregate joins its members in order, skips the empty handle, is found through a
 * wrapping error, and keeps every error added from several threads at once.
 */
#include "platform/error_aggregate.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace varnhold::platform {
namespace {

TEST(ErrorAggregateTest, JoinsInOrderSkipsAbsentAndIsFoundThroughWrapping) {
  auto [agg, err] = NewErrorAggregate("\n");
  // A new aggregate has no members, so its text is empty.
  EXPECT_EQ(err.Text(), "");
  agg->Add(Error::New("first"));
  agg->Add(Error());
  agg->Add(Error::New("second"));
  EXPECT_EQ(agg->Size(), 2u);
  EXPECT_EQ(err.Text(), "first\nsecond");

  Error wrapped = Error::Wrap(err, "lookup failed");
  const auto* found = As<ErrorAggregate>(wrapped);
  ASSERT_NE(found, nullptr);
  // As returns the very aggregate the handle shares, not a copy of it.
  EXPECT_EQ(found, agg.get());
  EXPECT_EQ(As<ErrorAggregate>(Error::New("plain")), nullptr);

  ErrorAggregate custom(", ");
  custom.Add(Error::New("a"));
  custom.Add(Error::New("b"));
  EXPECT_EQ(custom.Text(), "a, b");
}

TEST(ErrorAggregateTest, ConcurrentAddsAreAllKept) {
  ErrorAggregate agg;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&agg] {
      for (int i = 0; i < 500; ++i) {
        agg.Add(Error::New("x"));
        (void)agg.Text();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads adding 500 errors each, with Text read between the adds, must keep all 2000.
  EXPECT_EQ(agg.Size(), 2000u);
}

}  // namespace
}  // namespace varnhold::platform
