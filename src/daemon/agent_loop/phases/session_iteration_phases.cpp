#include "daemon/agent_loop/phases/session_iteration_phases.hpp"

#include "daemon/agent_loop/assistant_response/assistant_response.hpp"
#include "daemon/agent_loop/assistant_response/completion.hpp"
#include "daemon/agent_loop/assistant_response/iteration_preamble.hpp"
#include "daemon/agent_loop/request/attempt_preparation.hpp"
#include "daemon/agent_loop/request/request_assembly.hpp"
#include "daemon/agent_loop/stream_attempt/stream_attempt.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop::phases {
namespace {

using RunnerPtr = std::shared_ptr<turn_runner::TurnRunner>;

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
  rt::Task<PhaseResult> execute_tool_batch(RunnerPtr, TurnLoopFrame*, FinalizedResponse*) override {
    // Replaced by the batch driver and the post-batch step.
    co_return LoopControl{LoopControl::Return{TurnResult(TurnSuccess{false})}};
  }
  rt::Task<PhaseResult> complete_no_tool_response(RunnerPtr runner, TurnLoopFrame* frame,
                                                  FinalizedResponse* response) override {
    return completion::complete_no_tool_response(std::move(runner), frame, response);
  }
};

}  // namespace

std::shared_ptr<IterationPhases> session_iteration_phases() {
  static const std::shared_ptr<IterationPhases> phases = std::make_shared<SessionIterationPhases>();
  return phases;
}

}  // namespace ow::daemon::agent_loop::phases
