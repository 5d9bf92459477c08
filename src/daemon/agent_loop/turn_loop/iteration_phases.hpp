// The answer a phase gives the iteration loop, and the phases of an iteration from request
// assembly to completion behind one interface: the loop owns their order, the budget,
// cancellation and shutdown, and each phase says only how to go on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string_view>
#include <variant>
#include <vector>

#include "core/content/content_block.hpp"
#include "core/event/daemon_event.hpp"
#include "core/message/message.hpp"
#include "daemon/agent_loop/stream_consumer/stream_types.hpp"
#include "daemon/agent_loop/tool_batch_plan.hpp"
#include "daemon/agent_loop/turn_result.hpp"
#include "daemon/agent_loop/types.hpp"
#include "providers/provider.hpp"
#include "rt/task.hpp"

namespace ow::daemon::turn_runner {
struct TurnRunner;
struct RequestPreparationContext;
}

namespace ow::daemon::agent_loop {

struct TurnLoopFrame;
using turn_runner::RequestPreparationContext;

// The response assistant finalization hands on: its tool calls and its flags.
struct FinalizedResponse {
  std::vector<core::ContentBlock::ToolUse> tool_calls;
  bool has_visible_content = false;
  bool refusal = false;
  bool has_non_text_blocks = false;
  // The assistant message's position in the runner's history; absent when the response had
  // no blocks (nothing was appended), present even when the append failed.
  std::optional<std::uint64_t> assistant_message_index;
  std::vector<core::ContentBlock> blocks;
  ToolBatchPlan batch_plan;
  // No meaningful content, but provider-private reasoning was received.
  bool reasoning_only = false;
};

// StartedProviderStream (what the provider attempt hands to stream consumption) and
// StreamAccumulators (what consumption reads out of one provider stream, for assistant
// finalization) are in stream_consumer/stream_types.hpp.

struct LoopControl {
  struct Continue {};
  // Assistant finalization only.
  struct Proceed {
    FinalizedResponse response;
  };
  // Back to the loop top; the phase has already given back what the iteration must not count.
  struct Restart {};
  struct Return {
    TurnResult result;
  };
  std::variant<Continue, Proceed, Restart, Return> value;
};
using PhaseResult = std::expected<LoopControl, TurnError>;

struct ProviderStreamStart {
  struct Started {
    StartedProviderStream stream;
  };
  struct Restart {};
  struct Return {
    TurnResult result;
  };
  std::variant<Started, Restart, Return> value;
};

// Steps 14 to 21 of an iteration. Each gets the runner and the loop frame, which lives on the
// loop's coroutine frame for the whole turn and outlives every call. Pointers stay valid only
// until the call completes.
class IterationPhases {
 public:
  virtual ~IterationPhases() = default;
  // Native context and request assembly: Continue or Return.
  virtual rt::Task<PhaseResult> assemble_request(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                 TurnLoopFrame* frame) = 0;
  // The pre-model hooks and the pending-input safe point: Continue, Restart or Return.
  virtual rt::Task<PhaseResult> run_pre_model_turn_hooks_and_queue_safe_point(
      std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame) = 0;
  // Attempt preparation: Continue, Restart or Return.
  virtual rt::Task<PhaseResult> shape_and_commit_request(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                         TurnLoopFrame* frame,
                                                         RequestPreparationContext* preparation) = 0;
  virtual rt::Task<std::expected<ProviderStreamStart, TurnError>> start_provider_stream(
      std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame,
      RequestPreparationContext* preparation) = 0;
  // Finishing the attempt: Continue, Restart or Return.
  virtual rt::Task<PhaseResult> consume_provider_attempt(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                         TurnLoopFrame* frame, StartedProviderStream* stream,
                                                         StreamAccumulators* accumulators) = 0;
  // Assistant finalization: Proceed, Restart or Return.
  virtual rt::Task<PhaseResult> finalize_stream_and_assistant_message(
      std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame, StreamAccumulators* accumulators) = 0;
  // The tool batch and then post-batch: Continue starts the next iteration, Return ends.
  virtual rt::Task<PhaseResult> execute_tool_batch(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                   TurnLoopFrame* frame, FinalizedResponse* response) = 0;
  // Completion of a response without tool calls: Continue or Return.
  virtual rt::Task<PhaseResult> complete_no_tool_response(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                          TurnLoopFrame* frame, FinalizedResponse* response) = 0;

  // The compactions the loop reaches before a request, which live above it. The threshold
  // compaction of the pre-request context, its escalation reminder persisted and published
  // (an error ends the turn); by default there is none.
  virtual rt::Task<std::expected<void, TurnError>> run_threshold_compaction(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                            TurnLoopFrame* frame);
  // The capacity-recovery compaction of a request refused for its size before it was sent:
  // true when one completed; by default none runs.
  virtual rt::Task<bool> attempt_capacity_recovery(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame);
  // The threshold compaction after a response without tool calls: the escalation reminder and
  // its event for the caller to persist and publish, when the session's failures call for one;
  // by default none runs.
  virtual rt::Task<std::expected<std::optional<std::pair<core::Message, core::DaemonEvent>>, TurnError>>
  run_end_of_response_compaction(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame);
};

// Used while a runner has no phases of its own: every iteration that reaches request assembly
// ends the turn with "provider error: the provider attempt is not available in this build".
std::shared_ptr<IterationPhases> unavailable_iteration_phases();

// A phase broke its contract: thrown as std::logic_error with the loop's "internal error:
// entered unreachable code: …" text.
[[noreturn]] void incompatible_loop_control(std::string_view text);

}  // namespace ow::daemon::agent_loop
