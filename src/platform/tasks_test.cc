#include "platform/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/error_aggregate.h"

namespace varnhold::platform {
namespace {

using std::chrono::milliseconds;

TEST(RunTasksTest, ErrorsComeInTaskOrderNotFinishingOrder) {
  // Earlier tasks sleep longer, so they finish last.
  std::vector<Task> tasks;
  for (int i = 0; i < 6; ++i) {
    tasks.push_back([i]() -> Error {
      std::this_thread::sleep_for(milliseconds(5 * (6 - i)));
      return i % 2 == 0 ? Error::New("task " + std::to_string(i)) : Error();
    });
  }
  Error err = RunTasks(std::move(tasks), 6);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "task 0\ntask 2\ntask 4");
  const auto* agg = As<ErrorAggregate>(err);
  ASSERT_NE(agg, nullptr);
  EXPECT_EQ(agg->Size(), 3u);
}

TEST(RunTasksTest, NoFailureGivesTheEmptyError) {
  EXPECT_FALSE(RunTasks({}));
  std::atomic<int> ran{0};
  std::vector<Task> tasks(5, [&ran] {
    ++ran;
    return Error();
  });
  tasks.push_back(nullptr);  // an empty function is a task that does nothing
  EXPECT_FALSE(RunTasks(std::move(tasks), 3));
  EXPECT_EQ(ran.load(), 5);
}

TEST(RunTasksTest, WidthIsReachedAndNeverExceeded) {
  struct Case {
    std::size_t width, tasks, expected_peak;
  };
  for (const Case c : {Case{1, 5, 1}, Case{0, 4, 1}, Case{3, 10, 3}, Case{8, 4, 4}}) {
    std::atomic<std::size_t> now{0}, peak{0};
    std::vector<Task> tasks(c.tasks, [&] {
      std::size_t cur = ++now;
      std::size_t seen = peak.load();
      while (cur > seen && !peak.compare_exchange_weak(seen, cur)) {
      }
      // Hold on until the expected number run together, so a bound that is too low shows as
      // a peak below it and one that is too high as a peak above it.
      const auto deadline = std::chrono::steady_clock::now() + milliseconds(2000);
      while (peak.load() < c.expected_peak && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      std::this_thread::sleep_for(milliseconds(5));
      --now;
      return Error();
    });
    EXPECT_FALSE(RunTasks(std::move(tasks), c.width));
    EXPECT_EQ(peak.load(), c.expected_peak) << "width " << c.width << ", tasks " << c.tasks;
  }
}

TEST(RunTasksTest, NestingThreeDeepWithWidthTwoCompletes) {
  std::atomic<int> leaves{0};
  auto level = [&](auto&& self, int depth) -> Error {
    if (depth == 3) {
      return ++leaves == 1 ? Error::New("first leaf") : Error();
    }
    std::vector<Task> children;
    for (int i = 0; i < 3; ++i)
      children.push_back([&self, depth] { return self(self, depth + 1); });
    return RunTasks(std::move(children), 2);
  };
  Error err = level(level, 0);
  EXPECT_EQ(leaves.load(), 27);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "first leaf");
}

TEST(RunTasksTest, AThrowingTaskBecomesItsError) {
  std::atomic<int> ran{0};
  std::vector<Task> tasks = {
      [&]() -> Error {
        ++ran;
        throw std::runtime_error("boom");
      },
      [&] {
        ++ran;
        return Error::New("plain failure");
      },
      [&]() -> Error {
        ++ran;
        throw 42;
      },
      [&] {
        ++ran;
        return Error();
      },
  };
  Error err = RunTasks(std::move(tasks), 2);
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(
      err.Text(),
      "platform.RunTasks: task 0 threw: boom\nplain failure\nplatform.RunTasks: task 2 threw");
}

}  // namespace
}  // namespace varnhold::platform
