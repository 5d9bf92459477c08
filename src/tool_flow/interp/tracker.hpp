// The resource tracker of one script run: execution time (the clock stops while the script waits
// on its host), memory as the allocator's probe reports it, and call depth. Exceeding a limit
// raises TimeoutError, MemoryError or RecursionError in the script.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tool_flow/interp/result.hpp"

namespace ow::tool_flow::interp {

struct TrackerLimits {
  std::optional<std::chrono::nanoseconds> max_duration;
  // Checked against the probe; none: no memory limit of the tracker's own.
  std::optional<std::uint64_t> max_memory_bytes;
  // Accepted and unused: values are freed as soon as nothing refers to them.
  std::optional<std::uint64_t> gc_interval;
  std::uint64_t max_recursion_depth = 1000;
};

// Bytes in use by the script, as the process allocator counts them.
using MemoryProbe = std::uint64_t (*)();

class ResourceTracker {
 public:
  explicit ResourceTracker(TrackerLimits limits, MemoryProbe probe = nullptr);

  // Loop back-edges and calls: time (read every few checks) and memory.
  Status check();
  // Before an allocation that grows with the script's data: refuses what would take the script
  // past its memory limit, so that it meets MemoryError rather than the allocator's hard stop.
  Status reserve(std::uint64_t bytes);
  Status enter_call();
  // The time limit alone, read now: for work that runs long between two checks (a regular
  // expression's backtracking).
  Status check_time();
  // Execution time left before the limit, none without a limit.
  std::optional<std::chrono::nanoseconds> remaining() const;
  // The stack's top at the start of the run: calls deeper than the stack allows raise
  // RecursionError whatever the configured depth.
  void mark_stack(const void* top) { stack_top_ = static_cast<const char*>(top); }
  void leave_call() { --depth_; }

  // The clock runs between start and the end of the run, except between pause and resume.
  void start();
  void pause();
  void resume();
  std::chrono::nanoseconds elapsed() const;

  const TrackerLimits& limits() const { return limits_; }

 private:
  std::uint64_t soft_memory_limit() const;

  TrackerLimits limits_;
  MemoryProbe probe_;
  std::uint64_t depth_ = 0;
  const char* stack_top_ = nullptr;
  std::uint32_t countdown_ = 0;
  bool running_ = false;
  std::chrono::steady_clock::time_point since_{};
  std::chrono::nanoseconds accumulated_{0};
};

// RAII for enter_call/leave_call around a call that succeeded in entering.
class CallDepth {
 public:
  explicit CallDepth(ResourceTracker& tracker) : tracker_(tracker) {}
  ~CallDepth() { tracker_.leave_call(); }
  CallDepth(const CallDepth&) = delete;
  CallDepth& operator=(const CallDepth&) = delete;

 private:
  ResourceTracker& tracker_;
};

}  // namespace ow::tool_flow::interp
