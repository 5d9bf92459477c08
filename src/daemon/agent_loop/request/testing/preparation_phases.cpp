#include "daemon/agent_loop/request/testing/preparation_phases.hpp"

#include "base/try.hpp"
#include "daemon/agent_loop/request/request_assembly.hpp"
#include "daemon/agent_loop/turn_loop/turn_phases.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"

namespace ow::daemon::agent_loop::request::testing {

using turn_runner::TurnRunner;

rt::Task<PhaseResult> PreparationPhases::assemble_request(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame) {
  if (before_assembly) before_assembly(*frame);
  co_return co_await request::assemble_request(std::move(runner), frame);
}

rt::Task<PhaseResult> PreparationPhases::run_pre_model_turn_hooks_and_queue_safe_point(std::shared_ptr<TurnRunner>,
                                                                                       TurnLoopFrame*) {
  if (before_preparation) before_preparation();
  co_return LoopControl{LoopControl::Continue{}};
}

rt::Task<PhaseResult> PreparationPhases::shape_and_commit_request(std::shared_ptr<TurnRunner> runner,
                                                                  TurnLoopFrame* frame,
                                                                  RequestPreparationContext* preparation) {
  co_return co_await request::shape_and_commit_request(std::move(runner), frame, preparation, services);
}

rt::Task<std::expected<ProviderStreamStart, TurnError>> PreparationPhases::start_provider_stream(
    std::shared_ptr<TurnRunner> runner, TurnLoopFrame*, RequestPreparationContext*) {
  providers::TurnRequest request = runner->attempt.installed_request->request;
  auto shared = std::make_shared<const providers::TurnRequest>(std::move(request));
  auto stream = co_await provider->stream_turn(std::move(shared));
  if (!stream) co_return std::unexpected(TurnError::provider(stream.error()));
  co_return ProviderStreamStart{ProviderStreamStart::Started{StartedProviderStream{std::move(*stream)}}};
}

rt::Task<PhaseResult> PreparationPhases::consume_provider_attempt(std::shared_ptr<TurnRunner>, TurnLoopFrame*,
                                                                  StartedProviderStream* started,
                                                                  StreamAccumulators*) {
  for (;;) {
    auto item = co_await started->stream->next();
    if (!item) break;
  }
  started->stream.reset();
  co_return LoopControl{LoopControl::Continue{}};
}

rt::Task<PhaseResult> PreparationPhases::finalize_stream_and_assistant_message(std::shared_ptr<TurnRunner> runner,
                                                                               TurnLoopFrame*, StreamAccumulators*) {
  core::Message::Assistant answer;
  answer.prompt_id = runner->identity.prompt_id;
  answer.blocks.push_back(core::ContentBlock{core::ContentBlock::Text{"done", std::nullopt}});
  core::Message message{std::move(answer)};
  (void)co_await turn_runner_impl::append_message(runner, std::move(message));
  FinalizedResponse response;
  response.has_visible_content = true;
  co_return LoopControl{LoopControl::Proceed{std::move(response)}};
}

rt::Task<PhaseResult> PreparationPhases::execute_tool_batch(std::shared_ptr<TurnRunner>, TurnLoopFrame*,
                                                            FinalizedResponse*) {
  co_return LoopControl{LoopControl::Return{TurnResult(TurnSuccess{false})}};
}

rt::Task<PhaseResult> PreparationPhases::complete_no_tool_response(std::shared_ptr<TurnRunner> runner, TurnLoopFrame*,
                                                                   FinalizedResponse*) {
  core::DaemonEvent done(core::DaemonEvent::MessageComplete{runner->identity.prompt_id, std::nullopt, std::nullopt});
  OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, std::move(done)));
  co_return LoopControl{LoopControl::Return{TurnResult(TurnSuccess{false})}};
}

}  // namespace ow::daemon::agent_loop::request::testing
