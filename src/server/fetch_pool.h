// The threads that do slow work (assembling a record from NetBox, Vault and the licence service
// on a cache miss), so that it never holds a thread that serves sockets. A fixed number of threads
// take jobs in submission order; the queue is bounded too, and a full queue refuses the job.
// A job queued when the pool stops is not run, but told so through its `dropped`, so that
// whoever waits for it gets an answer.
//
// Thread-safety: Submit may be called from any thread; Stop once, from the owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/logger.h"

namespace varnhold::server {

class FetchPool {
 public:
  using Job = std::function<void()>;
  // Told why its job will not run.
  using Dropped = std::function<void(const Error&)>;

  // Starts `threads` threads; fails (with nothing left running) when a thread cannot be started.
  static Result<std::unique_ptr<FetchPool>> Start(std::size_t threads, std::size_t max_queued,
                                                  platform::Logger* log);
  ~FetchPool();
  FetchPool(const FetchPool&) = delete;
  FetchPool& operator=(const FetchPool&) = delete;

  // Queues `job`; false when the pool is stopping or the queue is full (the job is dropped,
  // `dropped` is not called). A job that throws is logged and the thread goes on with the next
  // one.
  bool Submit(Job job, Dropped dropped = nullptr);

  // Takes no more jobs, drops the queued ones (calling their `dropped` with "server stopping,
  // try again later" on this thread) and waits up to `wait` for running jobs. True when
  // every thread has ended; false when some are still inside a job after `wait` (they are then
  // left to finish on their own and must not touch anything the caller frees).
  bool Stop(std::chrono::milliseconds wait);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable work;
    std::condition_variable ended;
    std::deque<std::pair<Job, Dropped>> queue;
    std::size_t max_queued = 0;
    std::size_t live = 0;
    bool stopping = false;
    platform::Logger* log = nullptr;
  };
  FetchPool() = default;
  static void Loop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<std::thread> threads_;
};

}  // namespace varnhold::server
