#include "daemon/agent_loop/turn_entry/testing/provider_phases.hpp"

#include <gtest/gtest.h>

#include "base/try.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_loop/turn_phases.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/turn_runner/turn_policy.hpp"
#include "providers/testing/harness.hpp"

namespace ow::daemon::agent_loop::turn_entry::testing {

ProviderPhases::ProviderPhases(providers::ProviderHandle provider) : provider_(std::move(provider)) {}

rt::Task<PhaseResult> ProviderPhases::assemble_request(std::shared_ptr<TurnRunner>, TurnLoopFrame*) {
  co_return LoopControl{LoopControl::Continue{}};
}

rt::Task<PhaseResult> ProviderPhases::run_pre_model_turn_hooks_and_queue_safe_point(std::shared_ptr<TurnRunner>,
                                                                                    TurnLoopFrame*) {
  co_return LoopControl{LoopControl::Continue{}};
}

rt::Task<PhaseResult> ProviderPhases::shape_and_commit_request(std::shared_ptr<TurnRunner>, TurnLoopFrame*,
                                                               RequestPreparationContext*) {
  co_return LoopControl{LoopControl::Continue{}};
}

rt::Task<std::expected<ProviderStreamStart, TurnError>> ProviderPhases::start_provider_stream(
    std::shared_ptr<TurnRunner> runner, TurnLoopFrame*, RequestPreparationContext*) {
  text_.clear();
  // The candidate the route points at answers as its provider.
  if (runner->session.model_route) {
    if (const auto route = runner->session.model_route->get())
      runner->model.model.provider = "p" + std::to_string(route->snapshot_ref().route.current_position);
  }
  providers::TurnRequest request = providers::testing::user_turn(std::vector<std::string>{"hi"});
  auto shared = std::make_shared<const providers::TurnRequest>(std::move(request));
  auto stream = co_await provider_->stream_turn(std::move(shared));
  if (!stream) {
    TurnResult ended = co_await model_error(runner, stream.error());
    co_return ProviderStreamStart{ProviderStreamStart::Return{std::move(ended)}};
  }
  co_return ProviderStreamStart{ProviderStreamStart::Started{StartedProviderStream{std::move(*stream)}}};
}

rt::Task<PhaseResult> ProviderPhases::consume_provider_attempt(std::shared_ptr<TurnRunner> runner, TurnLoopFrame*,
                                                               StartedProviderStream* started, StreamAccumulators*) {
  int items = 0;
  for (;;) {
    auto item = co_await started->stream->next();
    if (!item) break;
    if (!*item) {
      TurnResult ended = co_await model_error(runner, item->error());
      co_return LoopControl{LoopControl::Return{std::move(ended)}};
    }
    if (const auto* delta = std::get_if<core::TurnChunk::Delta>(&(*item)->v)) {
      if (const auto* text = std::get_if<core::BlockDeltaPayload::Text>(&delta->delta.value)) text_ += text->text;
    }
    if (after_item) after_item(++items);
    if (runner->signals.turn_cancel && probe_watch(*runner->signals.turn_cancel) == WatchState::changed) {
      started->stream.reset();
      if (!text_.empty()) (void)co_await append_assistant(runner);
      TurnResult cancelled = co_await user_cancel_result(runner);
      co_return LoopControl{LoopControl::Return{std::move(cancelled)}};
    }
  }
  started->stream.reset();
  co_return LoopControl{LoopControl::Continue{}};
}

rt::Task<PhaseResult> ProviderPhases::finalize_stream_and_assistant_message(std::shared_ptr<TurnRunner> runner,
                                                                            TurnLoopFrame*, StreamAccumulators*) {
  FinalizedResponse response;
  response.has_visible_content = !text_.empty();
  if (auto appended = co_await append_assistant(runner); !appended)
    co_return std::unexpected(TurnError::event_dispatch_failed());
  co_return LoopControl{LoopControl::Proceed{std::move(response)}};
}

rt::Task<PhaseResult> ProviderPhases::execute_tool_batch(std::shared_ptr<TurnRunner>, TurnLoopFrame*,
                                                         FinalizedResponse*) {
  ADD_FAILURE() << "no response asks for a tool";
  co_return LoopControl{LoopControl::Return{TurnResult(TurnSuccess{false})}};
}

rt::Task<PhaseResult> ProviderPhases::complete_no_tool_response(std::shared_ptr<TurnRunner> runner, TurnLoopFrame*,
                                                                FinalizedResponse*) {
  core::DaemonEvent done(core::DaemonEvent::MessageComplete{runner->identity.prompt_id, std::nullopt, std::nullopt});
  OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, std::move(done)));
  co_return LoopControl{LoopControl::Return{TurnResult(TurnSuccess{false})}};
}

// A 429 leaves its cooldown behind; the error goes out and the main session succeeds.

rt::Task<TurnResult> ProviderPhases::model_error(std::shared_ptr<TurnRunner> runner, core::ProviderError error) {
  turn_runner::record_provider_cooldown_from_error(*runner, error);
  core::DaemonEvent event(core::DaemonEvent::ModelError{runner->identity.prompt_id, error, std::nullopt});
  OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, std::move(event)));
  co_return model_error_result(*runner, std::unexpected(TurnError::provider(std::move(error))));
}

rt::Task<history::Result<void>> ProviderPhases::append_assistant(std::shared_ptr<TurnRunner> runner) {
  core::Message::Assistant assistant;
  assistant.prompt_id = runner->identity.prompt_id;
  assistant.emitted_at = base::now_utc();
  assistant.blocks.push_back(core::ContentBlock{core::ContentBlock::Text{text_, std::nullopt}});
  return turn_runner_impl::append_message(std::move(runner), core::Message{std::move(assistant)});
}

}  // namespace ow::daemon::agent_loop::turn_entry::testing
