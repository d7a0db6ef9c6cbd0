/*
 * Runs queued jobs on a fixed set of worker threads that share one `State` through a `shared_ptr`,
 * so a thread left running after `Stop` still owns the mutex, queue and counters it uses. `Submit`
 * appends under the lock and wakes one worker. `Loop` takes jobs from the front until `stopping`
 * is set. `Stop` sets `stopping`, takes the queue out and answers its jobs, waits for `live` to
 * reach zero, and then joins or detaches the threads.
 */
#include "server/fetch_pool.h"

#include <exception>

#include "metrics/metrics.h"

namespace varnhold::server {

Result<std::unique_ptr<FetchPool>> FetchPool::Start(std::size_t threads, std::size_t max_queued,
                                                    platform::Logger* log) {
  std::unique_ptr<FetchPool> pool(new FetchPool());
  pool->state_->max_queued = max_queued;
  pool->state_->log = log ? log : &platform::Null();
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      {
        std::lock_guard lock(pool->state_->mu);
        // `live` is raised before the thread exists, so `Stop` waits for a thread that has started
        // but not yet taken the lock; if starting it throws, the count is undone.
        ++pool->state_->live;
      }
      try {
        pool->threads_.emplace_back([state = pool->state_] { Loop(state); });
      } catch (...) {
        std::lock_guard lock(pool->state_->mu);
        --pool->state_->live;
        throw;
      }
    }
  } catch (const std::exception& e) {
    // Waiting without bound here makes sure that a failed start leaves no thread running.
    pool->Stop(std::chrono::milliseconds::max());
    return Fail(
        Error::New(std::string("server.FetchPool.Start: cannot start a thread: ") + e.what()));
  }
  return pool;
}

FetchPool::~FetchPool() { Stop(std::chrono::milliseconds::max()); }

bool FetchPool::Submit(Job job, Dropped dropped) {
  {
    std::lock_guard lock(state_->mu);
    // With `max_queued` 3, a fourth waiting job is refused; with 0, every job is refused. Jobs
    // already taken by a thread are not counted.
    if (state_->stopping || state_->queue.size() >= state_->max_queued) return false;
    state_->queue.emplace_back(std::move(job), std::move(dropped));
  }
  state_->work.notify_one();
  return true;
}

void FetchPool::Loop(const std::shared_ptr<State>& state) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(state->mu);
      state->work.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      // A worker leaves as soon as `stopping` is seen, without draining the queue; `Stop` has
      // already taken the queued jobs.
      if (state->stopping) break;
      job = std::move(state->queue.front().first);
      state->queue.pop_front();
    }
    try {
      // The busy mark is scoped to the job's call, so it ends whether the job returns or throws.
      const metrics::Held busy(metrics::Held::What::kFetchThread);
      job();
    } catch (const std::exception& e) {
      state->log->Err("server.FetchPool: A job failed: {}", e.what());
    } catch (...) {
      state->log->Err("server.FetchPool: A job failed.");
    }
  }
  std::lock_guard lock(state->mu);
  // Each thread that leaves `Loop` lowers `live` and wakes `Stop`'s wait on `ended`.
  --state->live;
  state->ended.notify_all();
}

bool FetchPool::Stop(std::chrono::milliseconds wait) {
  std::deque<std::pair<Job, Dropped>> dropped;
  bool all_ended = false;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->work.notify_all();
  }
  // Outside the lock: answering a waiter, or freeing a job's captures, may run code of its own.
  if (!dropped.empty()) {
    const Error stopping = Error::New("server stopping, try again later");
    for (auto& [job, told] : dropped) {
      if (!told) continue;
      try {
        told(stopping);
      } catch (const std::exception& e) {
        state_->log->Err("server.FetchPool: Dropping a job failed: {}", e.what());
      } catch (...) {
        state_->log->Err("server.FetchPool: Dropping a job failed.");
      }
    }
    dropped.clear();
  }
  {
    std::unique_lock lock(state_->mu);
    auto done = [&] { return state_->live == 0; };
    // `milliseconds::max()` means wait without bound; it is kept away from `wait_for`, where
    // adding it to the current time could overflow.
    if (wait == std::chrono::milliseconds::max()) {
      state_->ended.wait(lock, done);
      all_ended = true;
    } else {
      all_ended = state_->ended.wait_for(lock, wait, done);
    }
  }
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (all_ended) {
      t.join();
    } else {
      // A thread still inside its job is detached; its captured `shared_ptr` keeps `State` alive
      // until it ends.
      t.detach();
    }
  }
  // Emptied so that the destructor's own `Stop`, after an explicit one, finds nothing to join.
  threads_.clear();
  return all_ended;
}

}  // namespace varnhold::server
