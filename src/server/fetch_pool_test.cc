#include "server/fetch_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/capture_sink.h"

namespace varnhold::server {
namespace {

using namespace std::chrono_literals;

// Jobs that run until the test lets them go; counts how many are inside at once.
class Gate {
 public:
  FetchPool::Job Job() {
    return [this] {
      std::unique_lock lock(mu_);
      peak_ = std::max(peak_, ++inside_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --inside_;
      ++done_;
      changed_.notify_all();
    };
  }
  // Waits (up to a hang guard) until `n` jobs are inside; returns how many are.
  int AwaitInside(int n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 30s, [&] { return inside_ >= n; });
    return inside_;
  }
  int AwaitDone(int n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 30s, [&] { return done_ >= n; });
    return done_;
  }
  // The most jobs that were inside at once.
  int Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0;
  int peak_ = 0;
  int done_ = 0;
  bool open_ = false;
};

// What the jobs' `dropped` were told, in order.
struct Told {
  std::mutex mu;
  std::vector<std::string> texts;
  FetchPool::Dropped Dropped() {
    return [this](const Error& why) {
      std::lock_guard lock(mu);
      texts.push_back(why.Text());
    };
  }
};

// No more jobs run at once than the pool has threads, and no more wait than its queue holds;
// a job refused for a full queue is not told it was dropped (Submit's false says so).
TEST(FetchPoolTest, ThreadsAndQueueAreBounded) {
  auto pool = FetchPool::Start(2, 3, nullptr);
  ASSERT_TRUE(pool);
  Gate gate;
  Told told;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE((*pool)->Submit(gate.Job(), told.Dropped()));
  ASSERT_EQ(gate.AwaitInside(2), 2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*pool)->Submit(gate.Job(), told.Dropped())) << i;
  EXPECT_FALSE((*pool)->Submit(gate.Job(), told.Dropped()));
  gate.Open();
  EXPECT_EQ(gate.AwaitDone(5), 5);
  EXPECT_EQ(gate.Peak(), 2);  // the queued ones waited for a thread
  EXPECT_TRUE((*pool)->Stop(30s));
  EXPECT_TRUE(told.texts.empty());
}

// A job that throws, a std::exception or anything else, is logged and its thread takes the
// next job: with one thread, the job after it still runs.
TEST(FetchPoolTest, AThrowingJobLeavesItsThreadServing) {
  const struct {
    const char* name;
    FetchPool::Job job;
    const char* logged;
  } cases[] = {
      {"std::exception", [] { throw std::runtime_error("source broke"); },
       "server.FetchPool: A job failed: source broke"},
      {"anything else", [] { throw 42; }, "server.FetchPool: A job failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::MultiLogger log("test", false);
    auto sink = std::make_unique<platform::CaptureSink>();
    platform::CaptureSink* lines = sink.get();
    ASSERT_TRUE(log.AddSink("capture", std::unique_ptr<platform::Sink>(std::move(sink))));
    auto pool = FetchPool::Start(1, 8, &log);
    ASSERT_TRUE(pool);
    std::promise<void> next_ran;
    ASSERT_TRUE((*pool)->Submit(c.job));
    ASSERT_TRUE((*pool)->Submit([&] { next_ran.set_value(); }));
    EXPECT_EQ(next_ran.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE((*pool)->Stop(30s));
    EXPECT_EQ(lines->Lines(), std::vector<std::string>{c.logged});
  }
}

// Stop answers every queued job through its `dropped` (one that throws does not keep the others
// from theirs) without running it, waits for the running one only up to its bound, and then
// refuses new jobs.
TEST(FetchPoolTest, StopTellsQueuedJobsAndIsBounded) {
  platform::MultiLogger log("test", false);
  auto sink = std::make_unique<platform::CaptureSink>();
  platform::CaptureSink* lines = sink.get();
  ASSERT_TRUE(log.AddSink("capture", std::unique_ptr<platform::Sink>(std::move(sink))));
  auto pool = FetchPool::Start(1, 8, &log);
  ASSERT_TRUE(pool);
  Gate gate;
  Told told;
  std::atomic<int> queued_ran{0};
  ASSERT_TRUE((*pool)->Submit(gate.Job(), told.Dropped()));
  ASSERT_EQ(gate.AwaitInside(1), 1);
  ASSERT_TRUE((*pool)->Submit([&] { ++queued_ran; }, told.Dropped()));
  ASSERT_TRUE((*pool)->Submit([&] { ++queued_ran; },
                              [](const Error&) { throw std::runtime_error("waiter gone"); }));
  ASSERT_TRUE((*pool)->Submit([&] { ++queued_ran; }));  // nobody to tell
  ASSERT_TRUE((*pool)->Submit([&] { ++queued_ran; }, told.Dropped()));

  // The running job is held: the stop gives up on it after its wait.
  EXPECT_FALSE((*pool)->Stop(50ms));
  EXPECT_EQ(told.texts, std::vector<std::string>(2, "server stopping, try again later"));
  EXPECT_EQ(lines->Lines(),
            std::vector<std::string>{"server.FetchPool: Dropping a job failed: waiter gone"});
  EXPECT_FALSE((*pool)->Submit([&] { ++queued_ran; }, told.Dropped()));
  gate.Open();
  EXPECT_EQ(gate.AwaitDone(1), 1);  // left to finish on its own
  EXPECT_EQ(queued_ran.load(), 0);
  EXPECT_EQ(told.texts.size(), 2u);
}

}  // namespace
}  // namespace varnhold::server
