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
#include <vector>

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

struct Call;
// The call whose task this thread is running, if any: the parent of the calls that task makes.
thread_local const Call* tl_running = nullptr;

// One RunTasks call: its tasks are taken by index, by the caller and by pool workers alike.
struct Call {
  explicit Call(std::vector<Task> t)
      : tasks(std::move(t)), n(tasks.size()), errors(n), parent(tl_running) {}

  // Runs untaken tasks until none is left. True when this finished the call's last task.
  bool RunSome() {
    bool last = false;
    const Call* outer = tl_running;
    tl_running = this;
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      errors[i] = RunOne(tasks[i], i);
      last = finished.fetch_add(1) + 1 == n;
    }
    tl_running = outer;
    return last;
  }
  bool Done() const { return finished.load() == n; }
  // Whether this call was made, at any depth, by a task of `ancestor`. The chain is alive: a
  // call's parent waits for the task that made it.
  bool Within(const Call* ancestor) const {
    for (const Call* c = parent; c != nullptr; c = c->parent) {
      if (c == ancestor) return true;
    }
    return false;
  }

  std::vector<Task> tasks;
  const std::size_t n;
  std::vector<Error> errors;  // errors[i] belongs to whoever took task i until it finished
  const Call* const parent;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  // Under the pool's lock: the caller waits in HelpUntilDone, woken through `wake` alone when
  // this call ends or a call made under it is queued. One wake-up per waiter that has something
  // to do: a broadcast to every waiting caller would wake dozens of threads for each call that
  // ends in a storm of lookups.
  mutable bool caller_waiting = false;
  mutable std::condition_variable wake;
};

// The process's workers. A queued entry asks for up to `helpers` workers to join one call; a
// worker that joins runs that call's tasks until none is left untaken, then takes the next entry.
// A caller waiting for its call's last tasks helps with the calls those tasks made (they are
// what it waits for), so a waiting thread keeps working instead of holding a pool slot idle.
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
    // The wake-ups go out once the lock is let go: a thread woken while it is held would only
    // wake to wait for it.
    std::size_t idle_woken = 0;
    std::vector<const Call*> callers_woken;
    {
      std::lock_guard lock(mu_);
      queue_.push_back({call, helpers});
      pending_ += helpers;
      idle_woken = std::min(helpers, idle_);
      // The callers waiting for the calls above this one may help with it. The chain stays
      // alive after the lock: each of them waits for the task that made this call.
      for (const Call* c = call->parent; c != nullptr; c = c->parent) {
        if (c->caller_waiting) callers_woken.push_back(c);
      }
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
    for (std::size_t i = 0; i < idle_woken; ++i) work_.notify_one();
    for (const Call* c : callers_woken) c->wake.notify_one();
  }

  // Withdraws what is left of the call's request (every task of it has been taken), then runs
  // tasks of the calls made under it until its own last task has finished.
  void HelpUntilDone(const Call& call) {
    std::unique_lock lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->call.get() == &call) {
        pending_ -= it->helpers;
        queue_.erase(it);
        break;
      }
    }
    while (!call.Done()) {
      auto it = std::find_if(queue_.begin(), queue_.end(),
                             [&call](const Entry& e) { return e.call->Within(&call); });
      if (it == queue_.end()) {
        call.caller_waiting = true;
        call.wake.wait(lock);
        call.caller_waiting = false;
        continue;
      }
      std::shared_ptr<Call> inner = Take(it);
      lock.unlock();
      Run(*inner);
      lock.lock();
    }
  }

  // Wakes the caller waiting for `call`, whose last task has finished.
  void Finished(const Call& call) {
    bool waiting = false;
    {
      std::lock_guard lock(mu_);
      waiting = call.caller_waiting;
    }
    // Outside the lock, as in Ask; whoever runs a call's task holds a reference to it.
    if (waiting) call.wake.notify_one();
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
      std::shared_ptr<Call> call = Take(queue_.begin());
      lock.unlock();
      Run(*call);
      call.reset();
      lock.lock();
    }
  }

  // One helper's share of the entry's call; the entry goes when no more helpers are wanted.
  std::shared_ptr<Call> Take(std::deque<Entry>::iterator it) {
    std::shared_ptr<Call> call = it->call;
    --pending_;
    if (--it->helpers == 0) queue_.erase(it);
    return call;
  }

  void Run(Call& call) {
    if (call.RunSome()) Finished(call);
  }

  std::mutex mu_;
  std::condition_variable work_;  // idle workers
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
  if (helpers > 1) pool.HelpUntilDone(*call);
  // A worker may still hold the call a moment longer; the tasks (and what they captured) end
  // here, on the caller's thread.
  call->tasks.clear();

  // Most calls end without an error: they make no aggregate.
  if (std::none_of(call->errors.begin(), call->errors.end(),
                   [](const Error& e) { return static_cast<bool>(e); })) {
    return Error();
  }
  AggregateHandle agg = NewErrorAggregate("\n");
  for (const Error& e : call->errors) agg.agg->Add(e);
  return agg.err;
}

}  // namespace varnhold::platform
