// Test code only: iteration phases whose provider steps are the real provider attempt, for the
// whole-turn fixtures here and in the modules built on this one, and a runner pointed at one
// provider under such phases. The dialect turns' phases are declared here, not beside their
// fixture, so that their coroutines compile in a unit without the fixture's headers. The
// bodies are in attempt_phases.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "config/provider.hpp"
#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"
#include "daemon/turn_runner/runner_attempt.hpp"

namespace ow::daemon::agent_loop::testing {

// Starts and consumes the provider stream with the real attempt; the other phases are the
// fixture's own.
class RealAttemptPhases : public IterationPhases {
 public:
  RealAttemptPhases();
  ~RealAttemptPhases() override;

  rt::Task<std::expected<ProviderStreamStart, TurnError>> start_provider_stream(
      std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame,
      RequestPreparationContext* preparation) final;
  rt::Task<PhaseResult> consume_provider_attempt(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame,
                                                 StartedProviderStream* stream,
                                                 StreamAccumulators* accumulators) final;
};

// The dialect turns' phases: the request is what `request` gives, finalization keeps the blocks
// as they are, a response without tools ends the turn.
class AttemptPhases final : public RealAttemptPhases {
 public:
  AttemptPhases();
  ~AttemptPhases() override;

  std::function<turn_runner::InstalledAttemptRequest(const turn_runner::TurnRunner&)> request;

  rt::Task<PhaseResult> assemble_request(std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*) override;
  rt::Task<PhaseResult> run_pre_model_turn_hooks_and_queue_safe_point(std::shared_ptr<turn_runner::TurnRunner>,
                                                                      TurnLoopFrame*) override;
  rt::Task<PhaseResult> shape_and_commit_request(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame*,
                                                 RequestPreparationContext*) override;
  rt::Task<PhaseResult> finalize_stream_and_assistant_message(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                              TurnLoopFrame*, StreamAccumulators* acc) override;
  rt::Task<PhaseResult> execute_tool_batch(std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*,
                                           FinalizedResponse*) override;
  rt::Task<PhaseResult> complete_no_tool_response(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame*,
                                                  FinalizedResponse*) override;
};

// Points `runner` at the provider `entry` configures (the only one of a fresh configuration),
// model "m-1" on it, turns run by `phases`.
void serve_from(turn_runner::TurnRunner& runner, config::ProviderConfig entry, std::shared_ptr<IterationPhases> phases,
                std::uint32_t max_tool_turns);

}  // namespace ow::daemon::agent_loop::testing
