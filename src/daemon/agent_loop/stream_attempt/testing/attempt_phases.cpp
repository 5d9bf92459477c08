#include "daemon/agent_loop/stream_attempt/testing/attempt_phases.hpp"

#include <gtest/gtest.h>

#include "base/try.hpp"
#include "config/effective_config.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "daemon/agent_loop/block_finalization/block_finalization.hpp"
#include "daemon/agent_loop/stream_attempt/stream_attempt.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"

namespace ow::daemon::agent_loop::testing {

RealAttemptPhases::RealAttemptPhases() = default;
RealAttemptPhases::~RealAttemptPhases() = default;

rt::Task<std::expected<ProviderStreamStart, TurnError>> RealAttemptPhases::start_provider_stream(
    std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame, RequestPreparationContext* preparation) {
  return agent_loop::start_provider_stream(std::move(runner), frame, preparation);
}
rt::Task<PhaseResult> RealAttemptPhases::consume_provider_attempt(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                  TurnLoopFrame* frame, StartedProviderStream* stream,
                                                                  StreamAccumulators* accumulators) {
  return agent_loop::consume_provider_attempt(std::move(runner), frame, stream, accumulators);
}

AttemptPhases::AttemptPhases() = default;
AttemptPhases::~AttemptPhases() = default;

rt::Task<PhaseResult> AttemptPhases::assemble_request(std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*) {
  co_return LoopControl{LoopControl::Continue{}};
}
rt::Task<PhaseResult> AttemptPhases::run_pre_model_turn_hooks_and_queue_safe_point(std::shared_ptr<turn_runner::TurnRunner>,
                                                                                   TurnLoopFrame*) {
  co_return LoopControl{LoopControl::Continue{}};
}
rt::Task<PhaseResult> AttemptPhases::shape_and_commit_request(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                              TurnLoopFrame*, RequestPreparationContext*) {
  runner->attempt.installed_request = request(*runner);
  co_return LoopControl{LoopControl::Continue{}};
}
rt::Task<PhaseResult> AttemptPhases::finalize_stream_and_assistant_message(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                           TurnLoopFrame*, StreamAccumulators* acc) {
  auto blocks = finalize_blocks(acc->started_blocks, acc->deltas_by_block);
  if (!blocks) co_return std::unexpected(TurnError::event_dispatch_failed());
  std::vector<core::ContentBlock> content = drop_empty_text_blocks(in_block_order(std::move(*blocks)));
  FinalizedResponse response;
  for (const auto& b : content) response.has_visible_content |= std::holds_alternative<core::ContentBlock::Text>(b.value);
  core::Message assistant{
      core::Message::Assistant{std::move(content), runner->identity.prompt_id, base::now_utc(), std::nullopt, false}};
  if (auto appended = co_await turn_runner_impl::append_message(runner, std::move(assistant)); !appended)
    co_return std::unexpected(TurnError::event_dispatch_failed());
  co_return LoopControl{LoopControl::Proceed{std::move(response)}};
}
rt::Task<PhaseResult> AttemptPhases::execute_tool_batch(std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*,
                                                        FinalizedResponse*) {
  ADD_FAILURE() << "no answer asks for a tool";
  co_return LoopControl{LoopControl::Return{TurnResult(TurnSuccess{false})}};
}
rt::Task<PhaseResult> AttemptPhases::complete_no_tool_response(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                               TurnLoopFrame*, FinalizedResponse*) {
  core::DaemonEvent done(core::DaemonEvent::MessageComplete{runner->identity.prompt_id, std::nullopt, std::nullopt});
  OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, std::move(done)));
  co_return LoopControl{LoopControl::Return{TurnResult(TurnSuccess{false})}};
}

void serve_from(turn_runner::TurnRunner& runner, config::ProviderConfig entry, std::shared_ptr<IterationPhases> phases,
                std::uint32_t max_tool_turns) {
  runner.model.model.provider = entry.name;
  auto config = std::make_shared<config::EffectiveConfig>();
  // Moved in, not copied: a copy of the provider record costs a unit some 50 MiB to compile.
  config->config.providers = std::vector<config::ProviderConfig>(1);
  config->config.providers[0] = std::move(entry);
  runner.session.config = config;
  runner.model.model.name = "m-1";
  runner.model.model.provider_name = "m-1";
  runner.session.phases = std::move(phases);
  runner.identity.max_tool_turns = max_tool_turns;
}

}  // namespace ow::daemon::agent_loop::testing
