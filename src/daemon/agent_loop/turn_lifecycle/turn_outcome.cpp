#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kRunTarget = "ostrawind_daemon::agent_loop::run";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

rt::Task<std::expected<void, TurnError>> record_terminal_outcome(std::shared_ptr<TurnRunner> runner,
                                                                 core::PromptId prompt_id) {
  core::TurnOutcome completed = core::TurnOutcomeKnown::completed;
  std::optional<core::PromptId> superseded_by;
  co_return co_await record_turn_outcome(std::move(runner), std::move(prompt_id), std::move(completed),
                                         std::move(superseded_by));
}

rt::Task<void> ensure_terminal_sent(std::shared_ptr<TurnRunner> runner) {
  const core::PromptId prompt_id = runner->identity.prompt_id;
  if (turn_runner_impl::terminal_confirmation(*runner) == prompt_id) co_return;
  if (!runner->is_main_session()) {
    OW_LOG_WARN(kRunTarget,
                "subagent turn returned without a confirmed terminal; SubagentFinalizerImpl::finalize in "
                "tools/subagent is expected to emit SubagentCompleted",
                {"prompt_id", prompt_id.to_string()}, {"subagent_handle", runner->identity.subagent_handle.value_or("")});
    co_return;
  }
  OW_LOG_WARN(kRunTarget, "parent turn returned without a confirmed terminal event; emitting fallback ModelError",
              {"prompt_id", prompt_id.to_string()});
  core::ProviderError error{core::ProviderError::Transport{"turn ended without a terminal event",
                                                           core::TransportKind::other, std::nullopt}};
  core::DaemonEvent event(core::DaemonEvent::ModelError{prompt_id, std::move(error), std::nullopt});
  (void)co_await turn_runner_impl::send_event(runner, std::move(event));
}

rt::Task<TurnResult> user_cancel_result(std::shared_ptr<TurnRunner> runner) {
  turn_runner_impl::publish_stable_usage(*runner);
  if (!turn_runner_impl::turn_has_meaningful_visible_output(*runner)) {
    std::string text = turn_runner_impl::text_policy::cancelled_no_output_give_up_text();
    std::string label = "cancelled-without-output notification";
    auto note = co_await turn_runner_impl::append_notification_message(runner, std::move(text), std::move(label));
    if (!note) {
      OW_LOG_WARN(kRunTarget, "failed to persist cancelled-without-output note",
                  {"prompt_id", runner->identity.prompt_id.to_string()}, {"error", note.error().display()});
    } else if (auto emitted = co_await turn_runner_impl::emit_notification_message(runner, std::move(*note));
               !emitted) {
      co_return std::unexpected(std::move(emitted.error()));
    }
  }
  core::DaemonEvent event(core::DaemonEvent::TurnCancelled{runner->identity.prompt_id,
                                                           core::CancellationReason::user_cancelled,
                                                           runner->identity.subagent_handle});
  OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, std::move(event)));
  co_return turn_succeeded(true);
}

rt::Task<TurnResult> finish_turn_with_outcome(std::shared_ptr<TurnRunner> runner) {
  turn_runner_impl::publish_stable_usage(*runner);
  if (!runner->is_main_session()) co_return std::unexpected(TurnError::shutdown());
  core::PromptId prompt_id = runner->identity.prompt_id;
  core::TurnOutcome errored = core::TurnOutcomeKnown::errored;
  std::optional<core::PromptId> superseded_by;
  OW_CO_TRY(std::ignore, co_await record_turn_outcome(runner, std::move(prompt_id), std::move(errored), std::move(superseded_by)));
  co_return turn_succeeded(false);
}

TurnResult model_error_result(const TurnRunner& runner, TurnResult result) {
  if (runner.is_main_session()) return turn_succeeded(false);
  return result;
}

void begin_prompt_scope(const TurnRunner& runner) {
  runner.permissions.prompt_scope->set(0);
  runner.entry.agent_compaction->with([](turn_runner::AgentCompactionTurnState& state) { (void)state.clear_request(); });
}

std::string_view provider_error_kind_code(const core::ProviderError& error) {
  using E = core::ProviderError;
  return std::visit(Overloaded{
                        [](const E::RateLimited&) { return std::string_view("rate_limited"); },
                        [](const E::AuthFailed&) { return std::string_view("auth_failed"); },
                        [](const E::LoginRequired&) { return std::string_view("login_required"); },
                        [](const E::ModelNotFound&) { return std::string_view("model_not_found"); },
                        [](const E::AccountModelMismatch&) { return std::string_view("account_model_mismatch"); },
                        [](const E::ContextTooLarge&) { return std::string_view("context_too_large"); },
                        [](const E::InstructionsTooLarge&) { return std::string_view("instructions_too_large"); },
                        [](const E::Transport&) { return std::string_view("transport"); },
                        [](const E::ProtocolMalformed&) { return std::string_view("protocol_malformed"); },
                        [](const E::Canceled&) { return std::string_view("canceled"); },
                        [](const E::IterationCapReached&) { return std::string_view("iteration_cap_reached"); },
                        [](const E::Other&) { return std::string_view("other"); },
                    },
                    error.v);
}

}  // namespace ow::daemon::agent_loop
