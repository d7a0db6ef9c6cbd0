#include "platform/id_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace varnhold::platform {
namespace {

// Holders of one ID are let through one at a time, whatever the interleaving.
TEST(IDGateTest, HoldersOfOneIDPassOneAtATime) {
  IDGate gate;
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::atomic<int> passed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          const IDGate::Pass pass = gate.Enter("web01");
          const int now = ++inside;
          int seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::yield();
          --inside;
          ++passed;
        }
      });
    }
  }
  EXPECT_EQ(peak.load(), 1);
  EXPECT_EQ(passed.load(), 8 * 200);
}

// A holder of another ID passes while the first is held; the same ID waits for its leaving.
TEST(IDGateTest, OtherIDsPassWhileOneIsHeld) {
  IDGate gate;
  std::promise<void> entered_first, release;
  std::jthread holder([&] {
    const IDGate::Pass pass = gate.Enter("web01");
    entered_first.set_value();
    release.get_future().wait();
  });
  entered_first.get_future().wait();

  auto other = std::async(std::launch::async, [&] { const IDGate::Pass p = gate.Enter("db01"); });
  // A generous bound that only catches a hang.
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  std::atomic<bool> released{false};
  auto same = std::async(std::launch::async, [&] {
    const IDGate::Pass p = gate.Enter("web01");
    return released.load();
  });
  released = true;
  release.set_value();
  ASSERT_EQ(same.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(same.get());  // it entered only after the holder was released
}

}  // namespace
}  // namespace varnhold::platform
