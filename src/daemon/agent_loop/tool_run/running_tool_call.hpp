// The state of one tool call while it runs, what running a call yields, and the services a
// turn's tool runs share: the input validator cache, the job registry promotions go to, and the
// application of the state deltas a raced completion carries.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "core/error/tool_error.hpp"
#include "core/message/message.hpp"
#include "core/tool/background_job.hpp"
#include "core/tool/job_snapshot.hpp"
#include "core/tool/tool.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/agent_loop/tool_run/execute_tool_span.hpp"
#include "daemon/agent_loop/turn_result.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop::tool_run {

using turn_runner::TurnRunner;
using ToolUses = std::vector<core::ContentBlock::ToolUse>;
using ToolResults = std::vector<core::ToolResult>;

// The call has an answer for the model. `input_rejected`: schema validation refused the input
// (the tool never ran); `tool_started`: the tool's execute was handed to its task.
struct ToolRunCompleted {
  core::ToolOutput output;
  bool input_rejected = false;
  bool tool_started = false;
};
// The turn was cancelled or the daemon began to shut down while the call ran: the batch's
// results are recorded and flushed and the turn is finished; this is its result.
struct ToolRunTurnSettled {
  TurnResult result;
};
struct ToolRunOutcome {
  std::variant<ToolRunCompleted, ToolRunTurnSettled> value;
};

// What a promotion needs of the session's job registry.
class PromotionJobRegistry {
 public:
  virtual ~PromotionJobRegistry() = default;
  // The new job's id; or, at the job limit, the refusal, the request and its task dropped.
  // An admitted job's task is driven to its end by the registry.
  virtual std::expected<std::string, core::ToolError> register_background_job_request(
      core::BackgroundJobRequest request) = 0;
  // Every job, in the registry's order.
  virtual std::vector<core::JobSnapshot> snapshots() const = 0;
  // The output a finished job keeps.
  virtual std::optional<core::ToolOutput> job_output(const std::string& id) const = 0;
};

// Applies the state deltas of a tool output at a safe point; the reminders it builds are the
// caller's.
class ToolDeltaApplier {
 public:
  virtual ~ToolDeltaApplier() = default;
  virtual rt::Task<std::expected<std::vector<core::Message>, TurnError>> apply_tool_deltas(
      std::shared_ptr<TurnRunner> runner, std::vector<core::StateDelta> deltas) = 0;
};

// Kept by the batch driver for the whole turn and lent to every call.
struct ToolRunServices {
  core::ToolInputValidatorCache validator_cache;
  // Null: the runner's job registry, else the application state's.
  std::shared_ptr<PromotionJobRegistry> jobs;
  // Null: the deltas of a raced completion cannot be applied (logged, the result stays).
  std::shared_ptr<ToolDeltaApplier> deltas;
};

// One call between the start of its task and its settlement, handed whole to promotion or
// settlement.
struct RunningToolCall {
  std::shared_ptr<TurnRunner> runner;
  std::string tool_name;
  std::string call_id;
  boost::json::value input;   // the effective input, as the timeout was chosen from it
  rt::JoinHandle<core::ToolOutput> task;
  std::shared_ptr<core::CompletionDetail> completion_detail;
  std::shared_ptr<ExecuteToolSpan> span;
  core::ToolCancellationMode cancellation_mode = core::ToolCancellationMode::Standard;
};

}  // namespace ow::daemon::agent_loop::tool_run
