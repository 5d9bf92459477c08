// The worker threads of a multi-thread runtime, for a watchdog that looks at the runtime from a
// thread of its own. Kept apart from runtime.hpp, which nearly every file includes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "rt/runtime.hpp"

namespace ow::rt {

struct WorkerThread {
  std::size_t index = 0;
  std::optional<std::string> thread_id;  // the thread id's text; none until the worker runs
};

// In worker order; empty for a current-thread runtime or one already destroyed. Safe from any
// thread, also one that may outlive the runtime.
std::vector<WorkerThread> worker_threads(const Runtime* runtime);
// The runtime's counts while it exists; nothing once it is destroyed (or for a current-thread one).
std::optional<RuntimeMetrics> live_metrics(const Runtime* runtime);

}  // namespace ow::rt
