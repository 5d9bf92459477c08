#include "daemon/turn_runner/no_progress.hpp"

#include <algorithm>
#include <limits>

namespace ow::daemon::turn_runner {

namespace {

std::uint32_t bump(std::uint32_t& count) {
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  return count;
}

}  // namespace

std::uint32_t NoProgressTracker::count_identical_call(CallKey call, BatchKey batch) {
  if (last_call_ == call) {
    // Repeats of one call within a batch count once.
    if (last_call_batch_ != batch) {
      bump(identical_calls_);
      last_call_batch_ = batch;
    }
  } else {
    last_call_ = call;
    last_call_batch_ = batch;
    identical_calls_ = 1;
  }
  return identical_calls_;
}

std::uint32_t NoProgressTracker::record_failure(CallKey call, BatchKey batch) {
  if (last_failed_call_ == call) {
    if (last_failure_batch_ != batch) {
      bump(identical_failures_);
      last_failure_batch_ = batch;
    }
  } else {
    last_failed_call_ = call;
    last_failure_batch_ = batch;
    identical_failures_ = 1;
  }
  count_identical_call(call, batch);
  return identical_failures_;
}

std::uint32_t NoProgressTracker::record_success_for_tool(CallKey call, BatchKey batch, const std::string& tool_name) {
  last_failed_call_.reset();
  last_failure_batch_.reset();
  identical_failures_ = 0;
  validation_failures_.clear();
  validation_failure_batch_.clear();
  // A success does not end the identical-call run: the same call succeeding again is no
  // progress either.
  const std::uint32_t calls = count_identical_call(call, batch);
  nudged_tools_.erase(tool_name);
  return calls;
}

std::uint32_t NoProgressTracker::record_validation_failure(const std::string& tool_name, BatchKey batch) {
  auto seen = validation_failure_batch_.find(tool_name);
  if (seen != validation_failure_batch_.end() && seen->second == batch) {
    auto count = validation_failures_.find(tool_name);
    return count == validation_failures_.end() ? 0 : count->second;
  }
  validation_failure_batch_[tool_name] = batch;
  return bump(validation_failures_[tool_name]);
}

std::uint32_t NoProgressTracker::record_batch_exclusion_failure(const std::string& tool_name) {
  return bump(batch_exclusion_failures_[tool_name]);
}

void NoProgressTracker::clear_batch_exclusion_failures(const std::string& tool_name) {
  batch_exclusion_failures_.erase(tool_name);
}

std::vector<std::pair<std::string, std::uint32_t>> NoProgressTracker::apply_tool_batch_summary(
    const ToolBatchSummary& summary) {
  // The map is ordered by name bytes already.
  std::vector<std::pair<std::string, std::uint32_t>> nudges;
  for (const auto& [tool, outcome] : summary) {
    if (outcome.succeeded) {
      failed_batches_.erase(tool);
      nudged_tools_.erase(tool);
    } else if (outcome.failed) {
      const std::uint32_t count = bump(failed_batches_[tool]);
      if (count >= kConsecutiveFailedBatchNudge && nudged_tools_.insert(tool).second) nudges.emplace_back(tool, count);
    }
  }
  return nudges;
}

std::uint32_t NoProgressTracker::validation_failures(const std::string& tool_name) const {
  auto it = validation_failures_.find(tool_name);
  return it == validation_failures_.end() ? 0 : it->second;
}

}  // namespace ow::daemon::turn_runner
