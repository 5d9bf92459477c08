#include "daemon/agent_loop/phases/session_iteration_phases.hpp"

#include "base/try.hpp"
#include "daemon/agent_loop/assistant_response/assistant_response.hpp"
#include "daemon/agent_loop/assistant_response/completion.hpp"
#include "daemon/agent_loop/assistant_response/iteration_preamble.hpp"
#include "daemon/agent_loop/post_batch/compaction_triggers.hpp"
#include "daemon/agent_loop/post_batch/post_batch.hpp"
#include "daemon/agent_loop/request/attempt_preparation.hpp"
#include "daemon/agent_loop/request/request_assembly.hpp"
#include "daemon/agent_loop/stream_attempt/stream_attempt.hpp"
#include "daemon/agent_loop/tool_batch/tool_batch_driver.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop::phases {
namespace {

using RunnerPtr = std::shared_ptr<turn_runner::TurnRunner>;

// The batch in a fresh state, then the post-batch step when the batch lets the turn go on.
rt::Task<PhaseResult> run_tool_batch(RunnerPtr runner, TurnLoopFrame* frame, FinalizedResponse* response) {
  tool_batch::ToolBatchState state;
  tool_batch::ToolBatchInput input{response->tool_calls, response->assistant_message_index, response->batch_plan};
  tool_batch::ToolBatchOutcome outcome =
      co_await tool_batch::execute_tool_batch_sequentially(runner, frame, std::move(input), &state);
  if (auto* failed = std::get_if<tool_batch::ToolBatchOutcome::Failed>(&outcome.v))
    co_return std::unexpected(std::move(failed->error));
  if (auto* ended = std::get_if<tool_batch::ToolBatchOutcome::TurnEnded>(&outcome.v))
    co_return LoopControl{LoopControl::Return{std::move(ended->result)}};
  if (auto* stop = std::get_if<tool_batch::ToolBatchOutcome::Stop>(&outcome.v))
    co_return LoopControl{LoopControl::Return{turn_succeeded(stop->cancelled)}};
  std::vector<core::ContentBlock::ToolUse> calls = response->tool_calls;
  OW_CO_TRY(std::ignore, co_await post_batch::post_batch(runner, frame, std::move(calls), &state));
  co_return LoopControl{LoopControl::Continue{}};
}

class SessionIterationPhases final : public IterationPhases {
 public:
  rt::Task<PhaseResult> assemble_request(RunnerPtr runner, TurnLoopFrame* frame) override {
    return request::assemble_request(std::move(runner), frame);
  }
  rt::Task<PhaseResult> run_pre_model_turn_hooks_and_queue_safe_point(RunnerPtr runner, TurnLoopFrame* frame) override {
    return iteration_preamble::run_pre_model_turn_hooks_and_queue_safe_point(std::move(runner), frame);
  }
  rt::Task<PhaseResult> shape_and_commit_request(RunnerPtr runner, TurnLoopFrame* frame,
                                                 RequestPreparationContext* preparation) override {
    return request::shape_and_commit_request(std::move(runner), frame, preparation);
  }
  rt::Task<std::expected<ProviderStreamStart, TurnError>> start_provider_stream(
      RunnerPtr runner, TurnLoopFrame* frame, RequestPreparationContext* preparation) override {
    return agent_loop::start_provider_stream(std::move(runner), frame, preparation);
  }
  rt::Task<PhaseResult> consume_provider_attempt(RunnerPtr runner, TurnLoopFrame* frame, StartedProviderStream* stream,
                                                 StreamAccumulators* accumulators) override {
    return agent_loop::consume_provider_attempt(std::move(runner), frame, stream, accumulators);
  }
  rt::Task<PhaseResult> finalize_stream_and_assistant_message(RunnerPtr runner, TurnLoopFrame* frame,
                                                              StreamAccumulators* accumulators) override {
    return assistant_response::finalize_stream_and_assistant_message(std::move(runner), frame, accumulators);
  }
  rt::Task<PhaseResult> execute_tool_batch(RunnerPtr runner, TurnLoopFrame* frame,
                                           FinalizedResponse* response) override {
    return run_tool_batch(std::move(runner), frame, response);
  }
  rt::Task<PhaseResult> complete_no_tool_response(RunnerPtr runner, TurnLoopFrame* frame,
                                                  FinalizedResponse* response) override {
    return completion::complete_no_tool_response(std::move(runner), frame, response);
  }
  rt::Task<std::expected<void, TurnError>> run_threshold_compaction(RunnerPtr runner, TurnLoopFrame* frame) override {
    post_batch::PostBatchServices services = post_batch::PostBatchServices::for_runner(*runner);
    return post_batch::run_threshold_compaction_before_request(std::move(runner), frame, std::move(services.compaction));
  }
  rt::Task<std::expected<std::optional<std::pair<core::Message, core::DaemonEvent>>, TurnError>>
  run_end_of_response_compaction(RunnerPtr runner, TurnLoopFrame* frame) override {
    using Result = std::expected<std::optional<std::pair<core::Message, core::DaemonEvent>>, TurnError>;
    post_batch::PostBatchServices services = post_batch::PostBatchServices::for_runner(*runner);
    OW_CO_TRY(auto ran, co_await post_batch::maybe_run_main_threshold_compaction(std::move(runner), frame, std::move(services.compaction)));
    co_return Result(std::move(ran.escalation));
  }
  rt::Task<bool> attempt_capacity_recovery(RunnerPtr runner, TurnLoopFrame* frame) override {
    post_batch::PostBatchServices services = post_batch::PostBatchServices::for_runner(*runner);
    return post_batch::attempt_main_capacity_recovery(std::move(runner), frame, std::move(services.compaction));
  }
};

}  // namespace

std::shared_ptr<IterationPhases> session_iteration_phases() {
  static const std::shared_ptr<IterationPhases> phases = std::make_shared<SessionIterationPhases>();
  return phases;
}

}  // namespace ow::daemon::agent_loop::phases
