// Bounded parallel steps: the one way the library runs "one task per entry".
//
// RunTasks runs every task and waits for all of them. At most `width` of one call's tasks run at
// once. Every call in the process shares one pool of worker threads, so nested fan-out (a task
// that itself calls RunTasks) adds work, not threads: the process never holds more task threads
// than the pool's size, whatever the nesting. The calling thread runs its own call's tasks, and
// pool workers help it when they are free; once every task is taken, the caller helps with the
// calls those tasks made until its last task ends. A call never waits for a task that no thread
// has taken, so nesting cannot deadlock even on a pool of one thread. What bounds the load
// on a service is the HTTP client's requests-in-flight limit, which a task holds only while its
// request is pending.
//
// The result is the error aggregate (separator "\n") of the tasks' errors in the order the
// tasks were given, not the order they finished; the empty Error when every task succeeded.
// A task that throws has the exception's text as its error. The tasks are destroyed by the
// calling thread before RunTasks returns.
//
// Thread-safety: tasks run concurrently; whatever they share must be guarded by the caller.
// A task must never wait for another task of its call to start: when the pool is busy, a call's
// tasks may run one after another on the calling thread.
// SetTaskPoolSize may be called at any time (a server calls it at start).
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "platform/error.h"

namespace varnhold::platform {

using Task = std::function<Error()>;

inline constexpr std::size_t kDefaultTaskWidth = 16;
// Enough for two fan-outs of the default width to run side by side.
inline constexpr std::size_t kDefaultTaskPoolSize = 32;

Error RunTasks(std::vector<Task> tasks, std::size_t width = kDefaultTaskWidth);

// The most worker threads the pool holds (at least 1). Workers start when work is queued and end
// after a few idle seconds; lowering the size ends the surplus as they become idle.
void SetTaskPoolSize(std::size_t threads);

}  // namespace varnhold::platform
