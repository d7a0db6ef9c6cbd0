#include "platform/tasks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/error_aggregate.h"

namespace varnhold::platform {
namespace {

// An idle worker ends after this long, so a burst of work leaves no threads behind.
constexpr std::chrono::seconds kIdleExit{3};

Error RunOne(const Task& task, std::size_t index) {
  // An exception must not cross a thread boundary (std::terminate); it becomes that task's error.
  try {
    return task ? task() : Error();
  } catch (const std::exception& e) {
    return Error::New("platform.RunTasks: task " + std::to_string(index) + " threw: " + e.what());
  } catch (...) {
    return Error::New("platform.RunTasks: task " + std::to_string(index) + " threw");
  }
}

// One RunTasks call: its tasks are taken by index, by the caller and by pool workers alike.
struct Call {
  explicit Call(std::vector<Task> t) : tasks(std::move(t)), n(tasks.size()), errors(n) {}

  // Runs untaken tasks until none is left.
  void RunSome() {
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      errors[i] = RunOne(tasks[i], i);
      std::lock_guard lock(mu);
      if (++finished == n) all_done.notify_all();
    }
  }

  std::vector<Task> tasks;
  const std::size_t n;
  std::vector<Error> errors;  // errors[i] belongs to whoever took task i until it finished
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable all_done;
  std::size_t finished = 0;  // guarded by mu
};

// The process's workers. A queued entry asks for up to `helpers` workers to join one call; a
// worker that joins runs that call's tasks until none is left untaken, then takes the next entry.
class Pool {
 public:
  static Pool& Get() {
    // Never destroyed: detached workers may still wait on it while the process exits.
    static Pool* pool = new Pool;
    return *pool;
  }

  void SetSize(std::size_t threads) {
    std::lock_guard lock(mu_);
    limit_ = std::max<std::size_t>(threads, 1);
    work_.notify_all();  // the surplus idle workers end
  }

  void Ask(const std::shared_ptr<Call>& call, std::size_t helpers) {
    std::lock_guard lock(mu_);
    queue_.push_back({call, helpers});
    pending_ += helpers;
    for (std::size_t i = 0; i < helpers; ++i) work_.notify_one();
    while (pending_ > idle_ + starting_ && threads_ < limit_) {
      try {
        std::thread([this] { Work(); }).detach();
      } catch (const std::system_error&) {
        break;  // the callers run their tasks themselves
      }
      ++threads_;
      ++starting_;
    }
  }

  // Withdraws what is left of the call's request: every task of it has been taken.
  void Withdraw(const Call* call) {
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->call.get() == call) {
        pending_ -= it->helpers;
        queue_.erase(it);
        return;
      }
    }
  }

 private:
  struct Entry {
    std::shared_ptr<Call> call;
    std::size_t helpers;
  };

  void Work() {
    std::unique_lock lock(mu_);
    --starting_;
    for (;;) {
      while (queue_.empty()) {
        if (threads_ > limit_) break;
        ++idle_;
        const bool woken = work_.wait_for(lock, kIdleExit) == std::cv_status::no_timeout;
        --idle_;
        if (!woken && queue_.empty()) break;
      }
      if (queue_.empty()) {
        --threads_;
        return;
      }
      std::shared_ptr<Call> call = queue_.front().call;
      --pending_;
      if (--queue_.front().helpers == 0) queue_.pop_front();
      lock.unlock();
      call->RunSome();
      call.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<Entry> queue_;
  std::size_t pending_ = 0;  // helpers asked for by the queued entries
  std::size_t limit_ = kDefaultTaskPoolSize;
  std::size_t threads_ = 0;   // workers alive
  std::size_t idle_ = 0;      // workers waiting for an entry
  std::size_t starting_ = 0;  // workers started that have not looked at the queue yet
};

}  // namespace

void SetTaskPoolSize(std::size_t threads) { Pool::Get().SetSize(threads); }

Error RunTasks(std::vector<Task> tasks, std::size_t width) {
  const std::size_t n = tasks.size();
  auto call = std::make_shared<Call>(std::move(tasks));
  // The caller is one of the call's runners; the pool may lend it width - 1 more.
  const std::size_t helpers = std::min(std::max<std::size_t>(width, 1), n);
  Pool& pool = Pool::Get();
  if (helpers > 1) pool.Ask(call, helpers - 1);
  call->RunSome();
  if (helpers > 1) {
    pool.Withdraw(call.get());
    std::unique_lock lock(call->mu);
    call->all_done.wait(lock, [&] { return call->finished == n; });
  }
  // A worker may still hold the call a moment longer; the tasks (and what they captured) end
  // here, on the caller's thread.
  call->tasks.clear();

  AggregateHandle agg = NewErrorAggregate("\n");
  for (const Error& e : call->errors) agg.agg->Add(e);
  return agg.agg->Empty() ? Error() : agg.err;
}

}  // namespace varnhold::platform
