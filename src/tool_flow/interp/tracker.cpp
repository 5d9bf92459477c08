#include "tool_flow/interp/tracker.hpp"

#include <string>

#include <fmt/format.h>

#include <algorithm>

#include "tool_flow/interp/exceptions.hpp"

namespace ow::tool_flow::interp {

namespace {
// The clock is read once in this many checks: a loop's back-edge stays cheap.
constexpr std::uint32_t kChecksPerClockRead = 64;
}  // namespace

ResourceTracker::ResourceTracker(TrackerLimits limits, MemoryProbe probe) : limits_(limits), probe_(probe) {}

// Below the budget by an eighth (at least 64 KiB): the interpreter's own working memory
// between two checks must fit in the margin, or the allocator's hard stop comes first.
std::uint64_t ResourceTracker::soft_memory_limit() const {
  std::uint64_t limit = *limits_.max_memory_bytes;
  std::uint64_t margin = std::max<std::uint64_t>(limit / 8, 65536);
  return limit > margin ? limit - margin : 0;
}

Status ResourceTracker::check_time() {
  if (!limits_.max_duration || !running_) return {};
  if (elapsed() > *limits_.max_duration) {
    // The limit in seconds as Python prints the number: "1", "0.5".
    double seconds = std::chrono::duration<double>(*limits_.max_duration).count();
    std::string text = seconds == static_cast<double>(static_cast<std::int64_t>(seconds))
                           ? std::to_string(static_cast<std::int64_t>(seconds))
                           : fmt::format("{}", seconds);
    return raise(Exc::TimeoutError, "tool flow script exceeded its time limit of " + text + " s");
  }
  return {};
}

Status ResourceTracker::check() {
  if (limits_.max_memory_bytes && probe_ && probe_() > soft_memory_limit()) return raise_bare(Exc::MemoryError);
  if (++countdown_ < kChecksPerClockRead) return {};
  countdown_ = 0;
  return check_time();
}

Status ResourceTracker::reserve(std::uint64_t bytes) {
  if (!limits_.max_memory_bytes || !probe_) return {};
  std::uint64_t used = probe_();
  std::uint64_t soft = soft_memory_limit();
  if (used > soft || bytes > soft - used) return raise_bare(Exc::MemoryError);
  return {};
}

Status ResourceTracker::enter_call() {
  // Half the main thread's usual 8 MiB: a frame of the evaluator is a few hundred bytes, so the
  // depth a host may configure (or a deep expression in a deep call) cannot overflow it.
  constexpr std::ptrdiff_t kStackBudget = 4 << 20;
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  const bool stack_exhausted = stack_top_ != nullptr && stack_top_ - here > kStackBudget;
  if (depth_ >= limits_.max_recursion_depth || stack_exhausted)
    return raise(Exc::RecursionError, "maximum recursion depth exceeded");
  OW_TRY(check_time());
  ++depth_;
  return {};
}

std::optional<std::chrono::nanoseconds> ResourceTracker::remaining() const {
  if (!limits_.max_duration) return std::nullopt;
  return std::max(*limits_.max_duration - elapsed(), std::chrono::nanoseconds(0));
}

void ResourceTracker::start() {
  running_ = true;
  since_ = std::chrono::steady_clock::now();
}

void ResourceTracker::pause() {
  if (!running_) return;
  accumulated_ += std::chrono::steady_clock::now() - since_;
  running_ = false;
}

void ResourceTracker::resume() { start(); }

std::chrono::nanoseconds ResourceTracker::elapsed() const {
  auto total = accumulated_;
  if (running_) total += std::chrono::steady_clock::now() - since_;
  return total;
}

}  // namespace ow::tool_flow::interp
