// The retirer: whoever drops the last reference to a wrapped object goes on at once while the
// object ends on the retiring thread; Stop waits for an end in progress.
#include "server/retirer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/capture_sink.h"

namespace varnhold::server {
namespace {

using namespace std::chrono_literals;

// An object whose end waits until the test lets it go, and tells on which thread it ended.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool begun = false;
  bool open = false;
  std::thread::id ended_on;

  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // The limit only catches a hang.
  bool WaitBegun() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return begun; });
  }
};
struct SlowToEnd {
  Gate* gate;
  ~SlowToEnd() {
    std::unique_lock lock(gate->mu);
    gate->begun = true;
    gate->ended_on = std::this_thread::get_id();
    gate->cv.notify_all();
    gate->cv.wait_for(lock, 30s, [&] { return gate->open; });
  }
};

TEST(RetirerTest, LastReferenceIsDroppedWithoutWaitingAndStopWaitsForTheEnd) {
  platform::MultiLogger log("test", false);
  auto sink = std::make_unique<platform::CaptureSink>();
  platform::CaptureSink* lines = sink.get();
  ASSERT_TRUE(log.AddSink("capture", std::unique_ptr<platform::Sink>(std::move(sink))));
  auto retirer = Retirer::Start(&log);
  ASSERT_TRUE(retirer);
  Gate gate;

  auto wrapped = (*retirer)->Wrap(std::make_shared<SlowToEnd>(&gate), "the thing");
  auto copy = wrapped;
  wrapped.reset();
  copy.reset();  // the last one: returns while the end is held
  ASSERT_TRUE(gate.WaitBegun());
  EXPECT_NE(gate.ended_on, std::this_thread::get_id());

  auto stopped = std::async(std::launch::async, [&] { return (*retirer)->Stop(1min); });
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);  // held: Stop still waits
  gate.Open();
  EXPECT_TRUE(stopped.get());
  ASSERT_EQ(lines->Lines().size(), 1u);
  EXPECT_EQ(lines->Lines()[0].rfind("server.Main: Released the thing (", 0), 0u)
      << lines->Lines()[0];
}

}  // namespace
}  // namespace varnhold::server
