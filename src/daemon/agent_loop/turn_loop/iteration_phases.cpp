#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"

#include <stdexcept>
#include <string>

namespace ow::daemon::agent_loop {
namespace {

TurnError phases_unavailable() {
  const core::ProviderError error{core::ProviderError::Other{"provider_attempt_unavailable",
                                                             "the provider attempt is not available in this build"}};
  return TurnError::provider(error);
}

class UnavailableIterationPhases final : public IterationPhases {
 public:
  rt::Task<PhaseResult> assemble_request(std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*) override {
    co_return std::unexpected(phases_unavailable());
  }
  rt::Task<PhaseResult> run_pre_model_turn_hooks_and_queue_safe_point(std::shared_ptr<turn_runner::TurnRunner>,
                                                                      TurnLoopFrame*) override {
    co_return std::unexpected(phases_unavailable());
  }
  rt::Task<PhaseResult> shape_and_commit_request(std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*,
                                                 RequestPreparationContext*) override {
    co_return std::unexpected(phases_unavailable());
  }
  rt::Task<std::expected<ProviderStreamStart, TurnError>> start_provider_stream(std::shared_ptr<turn_runner::TurnRunner>,
                                                                                TurnLoopFrame*,
                                                                                RequestPreparationContext*) override {
    co_return std::unexpected(phases_unavailable());
  }
  rt::Task<PhaseResult> consume_provider_attempt(std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*,
                                                 StartedProviderStream*, StreamAccumulators*) override {
    co_return std::unexpected(phases_unavailable());
  }
  rt::Task<PhaseResult> finalize_stream_and_assistant_message(std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*,
                                                              StreamAccumulators*) override {
    co_return std::unexpected(phases_unavailable());
  }
  rt::Task<PhaseResult> execute_tool_batch(std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*,
                                           FinalizedResponse*) override {
    co_return std::unexpected(phases_unavailable());
  }
  rt::Task<PhaseResult> complete_no_tool_response(std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*,
                                                  FinalizedResponse*) override {
    co_return std::unexpected(phases_unavailable());
  }
};

}  // namespace

rt::Task<std::expected<void, TurnError>> IterationPhases::run_threshold_compaction(std::shared_ptr<turn_runner::TurnRunner>,
                                                                                   TurnLoopFrame*) {
  co_return std::expected<void, TurnError>{};
}

rt::Task<bool> IterationPhases::attempt_capacity_recovery(std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*) {
  co_return false;
}

rt::Task<std::expected<std::optional<std::pair<core::Message, core::DaemonEvent>>, TurnError>>
IterationPhases::run_end_of_response_compaction(std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*) {
  co_return std::optional<std::pair<core::Message, core::DaemonEvent>>{};
}

std::shared_ptr<IterationPhases> unavailable_iteration_phases() {
  static const std::shared_ptr<IterationPhases> phases = std::make_shared<UnavailableIterationPhases>();
  return phases;
}

void incompatible_loop_control(std::string_view text) { throw std::logic_error(std::string(text)); }

}  // namespace ow::daemon::agent_loop
