// The guards that keep a tool batch from running away: no-progress accounting (a model
// repeating a failing call, sending input a tool cannot take, or batching a tool that must run
// alone), the sub-agent's exit tool, and the context budget that defers the rest of a batch
// once the conversation and the batch's results near the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/content/content_block.hpp"
#include "core/tool/tool.hpp"
#include "core/tool/tool_result.hpp"
#include "daemon/agent_loop/tool_batch/tool_batch_driver.hpp"

namespace ow::daemon::agent_loop::tool_batch {

inline constexpr double kBudgetFraction = 0.85;
inline constexpr std::uint64_t kCorrectiveExitRetries = 2;
inline constexpr std::string_view kUnrecognizedExitStatus = "unrecognized exit status";

// The call whose result ends the turn: its content, summary and bounded display.
struct StoppingCall {
  std::string call_id;
  core::ToolResultContent content;
  bool is_error = true;
  std::optional<std::string> summary;
  std::optional<rl::Box<core::ToolLiveDisplayContent>> live_display;
};

// The call's result pushed and announced, the batch's results flushed, then the model_error
// (code of `error`) and the turn's model-error result as TurnEnded; Failed when an event
// cannot be sent.
rt::Task<ToolBatchOutcome> stop_batch_with_model_error(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                       ToolBatchState* state, StoppingCall call,
                                                       core::ProviderError error);

// A plan refusal of an exclusive tool: counted once per name while the name stays in the
// frame's set; the third consecutive count stops the turn. None: go on.
rt::Task<std::optional<ToolBatchOutcome>> record_batch_exclusion(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                 TurnLoopFrame* frame, ToolBatchState* state,
                                                                 std::string tool_name, std::string display_name,
                                                                 core::ToolResult refusal);

struct ExecutedCall {
  std::string call_id;
  std::string tool_name;
  boost::json::value input;   // effective
  core::ToolOutput output;
  bool input_rejected = false;
  bool failed = false;
  // Null for a name the registry does not know.
  std::shared_ptr<core::Tool> tool;
  std::optional<std::string> summary;
  std::optional<rl::Box<core::ToolLiveDisplayContent>> live_display;
};

// After an executed call: a stop, or none (possibly with one ladder reminder deferred).
rt::Task<std::optional<ToolBatchOutcome>> account_no_progress(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                              TurnLoopFrame* frame, ToolBatchState* state,
                                                              const ExecutedCall& call);

// The sub-agent's exit tool: Continue (a corrective retry, or the batch goes on to the post-batch
// step), Stop or Failed.
rt::Task<ToolBatchOutcome> run_exit_tool_procedure(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                   TurnLoopFrame* frame, ToolBatchState* state,
                                                   const ExecutedCall& call);

// After a pushed result: none to go on, else Continue (the rest stubbed) or Failed.
rt::Task<std::optional<ToolBatchOutcome>> check_context_budget(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                               TurnLoopFrame* frame, ToolBatchState* state,
                                                               std::size_t tool_index,
                                                               std::vector<core::ContentBlock::ToolUse> tool_uses);

}  // namespace ow::daemon::agent_loop::tool_batch
