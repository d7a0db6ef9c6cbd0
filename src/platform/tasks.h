// Bounded parallel steps: the one way the library runs "one task per entry".
//
// RunTasks runs every task and waits for all of them. At most `width` of one call's tasks run at
// once, on threads of that call; a task may itself call RunTasks (its children get threads of
// their own, so nesting cannot deadlock). What bounds the load on a service is the HTTP
// client's requests-in-flight limit, which a task holds only while its request is pending.
//
// The result is the error aggregate (separator "\n") of the tasks' errors in the order the
// tasks were given, not the order they finished; the empty Error when every task succeeded.
//
// Thread-safety: tasks run concurrently; whatever they share must be guarded by the caller.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "platform/error.h"

namespace varnhold::platform {

using Task = std::function<Error()>;

inline constexpr std::size_t kDefaultTaskWidth = 16;

Error RunTasks(std::vector<Task> tasks, std::size_t width = kDefaultTaskWidth);

}  // namespace varnhold::platform
