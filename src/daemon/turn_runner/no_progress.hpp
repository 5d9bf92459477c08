// Counting that notices a model repeating itself or failing over and over within one turn:
// identical calls, identical failures, validation failures, batch exclusions and consecutive
// failed batches per tool. The tool-call execution applies the limits; this only counts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ow::daemon::turn_runner {

// The hash of a tool name and its normalized input (compute_no_progress_hash).
using CallKey = std::uint64_t;
// One per tool batch; every call of a batch shares it.
using BatchKey = std::uint64_t;

struct ToolBatchOutcome {
  bool failed = false;      // a call of the tool returned an error result
  bool succeeded = false;   // a call of the tool returned a success result
  friend bool operator==(const ToolBatchOutcome&, const ToolBatchOutcome&) = default;
};
using ToolBatchSummary = std::map<std::string, ToolBatchOutcome>;

inline constexpr std::uint32_t kNoProgressFailureLimit = 3;
inline constexpr std::uint32_t kConsecutiveFailedBatchNudge = 3;

class NoProgressTracker {
 public:
  // The identical-failure count; also counts the identical call.
  std::uint32_t record_failure(CallKey call, BatchKey batch);
  // The identical-call count; ends identical-failure and validation-failure runs.
  std::uint32_t record_success_for_tool(CallKey call, BatchKey batch, const std::string& tool_name);
  // Counts once per batch.
  std::uint32_t record_validation_failure(const std::string& tool_name, BatchKey batch);
  // Counts every rejection, also within one batch.
  std::uint32_t record_batch_exclusion_failure(const std::string& tool_name);
  // Forgets the tool's exclusion count (one of its calls succeeded alone).
  void clear_batch_exclusion_failures(const std::string& tool_name);
  // (tool, count) for each tool reaching its third consecutive failed batch, by name.
  std::vector<std::pair<std::string, std::uint32_t>> apply_tool_batch_summary(const ToolBatchSummary& summary);

  std::uint32_t identical_failures() const { return identical_failures_; }
  std::uint32_t identical_calls() const { return identical_calls_; }
  std::uint32_t validation_failures(const std::string& tool_name) const;

  friend bool operator==(const NoProgressTracker&, const NoProgressTracker&) = default;

 private:
  std::uint32_t count_identical_call(CallKey call, BatchKey batch);

  std::optional<CallKey> last_failed_call_;
  std::optional<BatchKey> last_failure_batch_;
  std::optional<CallKey> last_call_;
  std::optional<BatchKey> last_call_batch_;
  std::map<std::string, std::uint32_t> validation_failures_;
  std::map<std::string, BatchKey> validation_failure_batch_;
  std::map<std::string, std::uint32_t> batch_exclusion_failures_;
  std::map<std::string, std::uint32_t> failed_batches_;
  std::set<std::string> nudged_tools_;
  std::uint32_t identical_failures_ = 0;
  std::uint32_t identical_calls_ = 0;
};

}  // namespace ow::daemon::turn_runner
