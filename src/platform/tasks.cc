#include "platform/tasks.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "platform/error_aggregate.h"

namespace varnhold::platform {
namespace {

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

}  // namespace

Error RunTasks(std::vector<Task> tasks, std::size_t width) {
  const std::size_t n = tasks.size();
  std::vector<Error> errors(n);
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      errors[i] = RunOne(tasks[i], i);
    }
  };

  // The calling thread is one of the workers, so a single task runs inline. When the system
  // refuses more threads, the ones already running (at least this one) take the rest.
  const std::size_t threads = std::min(std::max<std::size_t>(width, 1), n);
  std::vector<std::jthread> helpers;
  helpers.reserve(threads > 0 ? threads - 1 : 0);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(worker);
    } catch (const std::system_error&) {
      break;
    }
  }
  worker();
  helpers.clear();  // joins

  AggregateHandle agg = NewErrorAggregate("\n");
  for (const Error& e : errors) agg.agg->Add(e);
  return agg.agg->Empty() ? Error() : agg.err;
}

}  // namespace varnhold::platform
