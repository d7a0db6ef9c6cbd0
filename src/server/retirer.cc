/*
 * Runs Retirer's thread and its hand-over of objects. Retire queues an object under mu_ and wakes
 * Loop. Loop drops each object with the lock released and logs how long that took. Stop sets
 * stopping_ and waits on idle_ until Loop has emptied the queue and set ended_.
 */
#include "server/retirer.h"

#include <exception>

namespace varnhold::server {

Result<std::unique_ptr<Retirer>> Retirer::Start(platform::Logger* log) {
  std::unique_ptr<Retirer> r(new Retirer(log));
  try {
    // If the thread cannot start, r is destroyed; its thread_ is not joinable, so the destructor's
    // Stop takes its early branch.
    r->thread_ = std::thread([raw = r.get()] { raw->Loop(); });
  } catch (const std::exception& e) {
    return Fail(
        Error::New(std::string("server.Retirer.Start: cannot start a thread: ") + e.what()));
  }
  return r;
}

// Waits without limit, so destroying a Retirer blocks until every queued object has ended.
Retirer::~Retirer() { Stop(std::chrono::milliseconds::max()); }

void Retirer::Retire(std::shared_ptr<const void> obj, std::string what) noexcept {
  try {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(Item{std::move(obj), std::move(what)});
      work_.notify_one();
      return;
    }
  } catch (...) {
  }
  // Reached after Stop or when queuing throws; the object then ends on the caller's thread.
  obj.reset();
}

void Retirer::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // The loop ends only on an empty queue, so objects queued before Stop are all still dropped.
    if (queue_.empty()) break;  // stopping, with nothing left
    Item item = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released while the object ends, so a slow end does not block Retire on other
    // threads, and an end that drops another wrapped pointer can take mu_ without deadlock.
    lock.unlock();
    const auto start = std::chrono::steady_clock::now();
    item.obj.reset();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    log_->Info("server.Main: Released {} ({} ms).", item.what, took.count());
    lock.lock();
  }
  ended_ = true;
  idle_.notify_all();
}

bool Retirer::Stop(std::chrono::milliseconds wait) {
  if (!thread_.joinable()) {  // stopped before
    std::lock_guard lock(mu_);
    // On a second call, this reports whether a thread left running by the first call has finished
    // since.
    return ended_;
  }
  bool all_ended = false;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_.notify_all();
    auto done = [&] { return ended_; };
    if (wait == std::chrono::milliseconds::max()) {
      idle_.wait(lock, done);
      all_ended = true;
    } else {
      all_ended = idle_.wait_for(lock, wait, done);
    }
  }
  if (all_ended) {
    thread_.join();
  } else {
    // The detached thread still uses this Retirer, so the caller must not free it.
    thread_.detach();
  }
  return all_ended;
}

}  // namespace varnhold::server
