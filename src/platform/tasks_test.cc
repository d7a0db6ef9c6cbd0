#include "platform/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/error_aggregate.h"

namespace varnhold::platform {
namespace {

using std::chrono::milliseconds;

void RaiseTo(std::atomic<std::size_t>& peak, std::size_t value) {
  std::size_t seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

std::size_t ThreadsOfThisProcess() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A tree of nested calls, `fan` tasks per call, `depth` levels, each call of width `width`.
// Leaves count themselves and spin briefly so that calls overlap; every call records the most of
// its own tasks that ran at once. The first leaf fails, so the error passes up every level.
struct Tree {
  int depth, fan;
  std::size_t width;
  std::atomic<int> leaves{0};
  std::atomic<std::size_t> widest_call{0};

  Error Level(int level) {
    if (level == depth) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
      return ++leaves == 1 ? Error::New("first leaf") : Error();
    }
    std::atomic<std::size_t> now{0}, peak{0};
    std::vector<Task> children;
    for (int i = 0; i < fan; ++i) {
      children.push_back([&, level] {
        RaiseTo(peak, ++now);
        Error err = Level(level + 1);
        --now;
        return err;
      });
    }
    Error err = RunTasks(std::move(children), width);
    RaiseTo(widest_call, peak.load());
    return err;
  }
};

TEST(RunTasksTest, ErrorsComeInTaskOrderNotFinishingOrder) {
  // Each task but the last ends only after the next one has ended, so they finish last to first.
  constexpr int kTasks = 6;
  std::mutex mu;
  std::condition_variable ended;
  std::vector<int> finished;
  std::vector<Task> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back([&, i]() -> Error {
      std::unique_lock lock(mu);
      // A hang guard only: the pool is idle, so every task has a thread of its own.
      ended.wait_for(lock, std::chrono::seconds(30),
                     [&] { return static_cast<int>(finished.size()) == kTasks - 1 - i; });
      finished.push_back(i);
      ended.notify_all();
      return i % 2 == 0 ? Error::New("task " + std::to_string(i)) : Error();
    });
  }
  Error err = RunTasks(std::move(tasks), kTasks);
  EXPECT_EQ(finished, (std::vector<int>{5, 4, 3, 2, 1, 0}));  // the order was forced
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
      // Hold on until the expected number run together (the bound is a hang guard, met only
      // when the width is too low), so a width that is too low shows as a peak below it. The
      // short stay after it is the window in which a width too high shows as a peak above it.
      const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (peak.load() < c.expected_peak && std::chrono::steady_clock::now() < guard) {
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

// Nesting deeper than the pool is large completes: whoever waits for a call runs its tasks.
// Meanwhile the process holds no more threads than the pool's size beside the callers, and
// every call keeps to its width.
TEST(RunTasksTest, DeepNestingCompletesOnASmallPoolWithoutExtraThreads) {
  struct Case {
    std::size_t pool;
    int depth, fan;
    std::size_t width;
  };
  constexpr std::size_t kCallers = 3;
  // A sanitizer's runtime starts a thread of its own when the program makes its first one; let
  // that happen before the threads are counted.
  std::thread([] {}).join();
  for (const Case c : {Case{1, 6, 3, 2}, Case{2, 5, 4, 3}, Case{4, 4, 4, 4}}) {
    SetTaskPoolSize(c.pool);
    const std::size_t before = ThreadsOfThisProcess();  // this thread, maybe idle workers
    std::atomic<bool> done{false};
    std::atomic<std::size_t> most{0};
    std::thread sampler([&] {
      while (!done.load()) {
        RaiseTo(most, ThreadsOfThisProcess());
        // Leaves the cores to the work; extra threads would live for far longer than this.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    std::vector<Tree> trees(kCallers);
    std::vector<Error> errors(kCallers);
    {
      std::vector<std::jthread> callers;
      for (std::size_t t = 0; t < kCallers; ++t) {
        trees[t].depth = c.depth;
        trees[t].fan = c.fan;
        trees[t].width = c.width;
        callers.emplace_back([&, t] { errors[t] = trees[t].Level(0); });
      }
    }
    done = true;
    sampler.join();

    int leaves = 1;
    for (int i = 0; i < c.depth; ++i) leaves *= c.fan;
    for (std::size_t t = 0; t < kCallers; ++t) {
      EXPECT_EQ(trees[t].leaves.load(), leaves) << "pool " << c.pool;
      EXPECT_EQ(errors[t].Text(), "first leaf") << "pool " << c.pool;
      EXPECT_LE(trees[t].widest_call.load(), c.width) << "pool " << c.pool;
    }
    // The sampler and the callers besides what ran before; a thread per call would be hundreds.
    EXPECT_LE(most.load(), before + 1 + kCallers + c.pool) << "pool " << c.pool;
  }
  SetTaskPoolSize(kDefaultTaskPoolSize);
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
