// Provider doubles for whole turns through the entry and the iteration loop. Test code only;
// the coroutines are in provider_phases.cpp, compiled once rather than in each test file.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"
#include "daemon/history/history_error.hpp"
#include "providers/provider.hpp"

namespace ow::daemon::agent_loop::turn_entry::testing {

using turn_runner::TurnRunner;

// The provider doubles of one turn: the request from the prompt, each item of the stream read in
// turn (a cancel seen between two items ends the turn as cancelled, keeping the text so far), the
// text appended as the assistant, and a response without tools completing the turn.
class ProviderPhases final : public IterationPhases {
 public:
  explicit ProviderPhases(providers::ProviderHandle provider);
  // Runs after each stream item with the number of items read so far.
  std::function<void(int)> after_item;

  rt::Task<PhaseResult> assemble_request(std::shared_ptr<TurnRunner>, TurnLoopFrame*) override;
  rt::Task<PhaseResult> run_pre_model_turn_hooks_and_queue_safe_point(std::shared_ptr<TurnRunner>,
                                                                      TurnLoopFrame*) override;
  rt::Task<PhaseResult> shape_and_commit_request(std::shared_ptr<TurnRunner>, TurnLoopFrame*,
                                                 RequestPreparationContext*) override;
  rt::Task<std::expected<ProviderStreamStart, TurnError>> start_provider_stream(std::shared_ptr<TurnRunner> runner,
                                                                                TurnLoopFrame*,
                                                                                RequestPreparationContext*) override;
  rt::Task<PhaseResult> consume_provider_attempt(std::shared_ptr<TurnRunner> runner, TurnLoopFrame*,
                                                 StartedProviderStream* started, StreamAccumulators*) override;
  rt::Task<PhaseResult> finalize_stream_and_assistant_message(std::shared_ptr<TurnRunner> runner, TurnLoopFrame*,
                                                              StreamAccumulators*) override;
  rt::Task<PhaseResult> execute_tool_batch(std::shared_ptr<TurnRunner>, TurnLoopFrame*, FinalizedResponse*) override;
  rt::Task<PhaseResult> complete_no_tool_response(std::shared_ptr<TurnRunner> runner, TurnLoopFrame*,
                                                  FinalizedResponse*) override;

 private:
  // A 429 leaves its cooldown behind; the error goes out and the main session succeeds.
  static rt::Task<TurnResult> model_error(std::shared_ptr<TurnRunner> runner, core::ProviderError error);
  rt::Task<history::Result<void>> append_assistant(std::shared_ptr<TurnRunner> runner);

  providers::ProviderHandle provider_;
  std::string text_;
};

}  // namespace ow::daemon::agent_loop::turn_entry::testing
