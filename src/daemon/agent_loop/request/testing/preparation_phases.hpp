// The real iteration loop's phases for the persist-before-send tests: assembly and attempt
// preparation as built, a provider attempt that sends the installed request to the fake
// server, and small doubles after it. Test code only; the coroutines are in
// preparation_phases.cpp, compiled once rather than in each test file using them.
#pragma once

#include <functional>
#include <memory>

#include "daemon/agent_loop/request/attempt_preparation.hpp"
#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"
#include "providers/provider.hpp"

namespace ow::daemon::agent_loop::request::testing {

class PreparationPhases final : public IterationPhases {
 public:
  std::function<void(TurnLoopFrame&)> before_assembly;
  std::function<void()> before_preparation;
  AttemptPreparationServices services;
  std::shared_ptr<providers::Provider> provider;

  rt::Task<PhaseResult> assemble_request(std::shared_ptr<turn_runner::TurnRunner> runner,
                                         TurnLoopFrame* frame) override;
  rt::Task<PhaseResult> run_pre_model_turn_hooks_and_queue_safe_point(std::shared_ptr<turn_runner::TurnRunner>,
                                                                      TurnLoopFrame*) override;
  rt::Task<PhaseResult> shape_and_commit_request(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame,
                                                 RequestPreparationContext* preparation) override;
  rt::Task<std::expected<ProviderStreamStart, TurnError>> start_provider_stream(
      std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame*, RequestPreparationContext*) override;
  rt::Task<PhaseResult> consume_provider_attempt(std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*,
                                                 StartedProviderStream* started, StreamAccumulators*) override;
  rt::Task<PhaseResult> finalize_stream_and_assistant_message(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                              TurnLoopFrame*, StreamAccumulators*) override;
  rt::Task<PhaseResult> execute_tool_batch(std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*,
                                           FinalizedResponse*) override;
  rt::Task<PhaseResult> complete_no_tool_response(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame*,
                                                  FinalizedResponse*) override;
};

}  // namespace ow::daemon::agent_loop::request::testing
