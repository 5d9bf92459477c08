#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"

#include <array>
#include <chrono>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "base/utf8.hpp"
#include "core/error/provider_error.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::agent_loop::turn_runner_impl {
namespace {

constexpr std::string_view kCompletionEventsTarget = "ostrawind_daemon::agent_loop::turn_runner_impl::completion_events";

// The terminal kinds that end a main-session prompt with an outcome: the outcome, the prompt
// and the event's handle.
struct TerminalOutcomeOfEvent {
  core::TurnOutcome outcome;
  core::PromptId prompt_id;
  const std::optional<std::string>* subagent_handle;
  std::optional<std::string> error;  // a provider error's text, as the interface shows it
};

std::optional<TerminalOutcomeOfEvent> outcome_of(const core::DaemonEvent& event) {
  if (const auto* e = event.get_if<core::DaemonEvent::TurnCancelled>())
    return TerminalOutcomeOfEvent{core::TurnOutcomeKnown::cancelled, e->prompt_id, &e->subagent_handle};
  if (const auto* e = event.get_if<core::DaemonEvent::ModelError>()) {
    std::string text = e->error.display();
    if (const auto detail = core::user_facing_detail(e->error)) text += "\n\n" + *detail;
    return TerminalOutcomeOfEvent{core::TurnOutcomeKnown::errored, e->prompt_id, &e->subagent_handle, std::move(text)};
  }
  if (const auto* e = event.get_if<core::DaemonEvent::HarnessError>())
    return TerminalOutcomeOfEvent{core::TurnOutcomeKnown::errored, e->prompt_id, &e->subagent_handle};
  return std::nullopt;
}

// Persisted before the send; its error is returned after the send.
rt::Task<std::optional<TurnError>> record_terminal_outcome_before_send(std::shared_ptr<TurnRunner> runner,
                                                                        core::TurnOutcome outcome,
                                                                        core::PromptId prompt_id,
                                                                        std::optional<std::string> error) {
  set_terminal_outcome_intent(*runner, prompt_id, outcome, false, false);
  auto recorded = co_await record_turn_outcome(runner, prompt_id, outcome, std::nullopt, std::move(error));
  if (recorded) {
    set_terminal_outcome_intent(*runner, prompt_id, outcome, true, false);
    co_return std::nullopt;
  }
  const bool found = already_recorded(*runner, prompt_id);
  set_terminal_outcome_intent(*runner, prompt_id, outcome, found, !found);
  OW_LOG_ERROR(kCompletionEventsTarget, "failed to persist terminal turn outcome", {"error", recorded.error().display()},
               {"prompt_id", prompt_id.to_string()});
  co_return std::move(recorded.error());
}

rt::Task<void> publish_prepared(std::shared_ptr<TurnRunner> runner, std::optional<core::SyncRecordKindV1> retry,
                                std::optional<core::SyncRecordKindV1> failover) {
  if (retry && runner->session.app) co_await state::AppState::publish_after_mutation(runner->session.app, std::move(*retry));
  if (failover && runner->emitter.sync_authority) {
    auto appended = co_await runner->emitter.sync_authority->append(std::move(*failover));
    if (!appended)
      OW_LOG_WARN(kCompletionEventsTarget, "subagent model failover dispatched but sync publication failed",
                  {"error", appended.error().display()});
  }
}

bool is_harness_give_up_text(std::string_view trimmed) {
  const std::array<std::string, 6> texts{text_policy::empty_response_give_up_text(),
                                         text_policy::reasoning_loop_give_up_text(),
                                         text_policy::output_loop_give_up_text(),
                                         text_policy::tool_markup_give_up_text(),
                                         text_policy::default_refusal_note_text(),
                                         text_policy::cancelled_no_output_give_up_text()};
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return base::trim_unicode_whitespace(t) == trimmed; });
}

}  // namespace

rt::Task<std::expected<void, TurnError>> send_event(std::shared_ptr<TurnRunner> runner, core::DaemonEvent event) {
  if (runner->emitter.event_sender) runner->emitter.event_sender->stamp(event);

  if (const auto* e = event.get_if<core::DaemonEvent::ModelError>(); e != nullptr && !e->subagent_handle)
    publish_stable_usage_for_terminal_error(*runner);

  std::optional<core::SyncRecordKindV1> retry;
  std::optional<core::SyncRecordKindV1> failover;
  if (const auto* e = event.get_if<core::DaemonEvent::RetryWait>(); e != nullptr && !e->subagent_handle)
    retry = core::SyncRecordKindV1{
        core::SyncRecordKindV1::RetryScheduled{e->prompt_id, e->attempt, e->max_retries, e->delay_ms, e->error_type}};
  if (const auto* e = event.get_if<core::DaemonEvent::SubagentModelFailover>())
    failover = core::SyncRecordKindV1{
        core::SyncRecordKindV1::SubagentModelFailover{e->handle, e->group, e->from_selector, e->to_selector}};

  std::optional<TurnError> persist_error;
  if (const auto terminal = outcome_of(event); terminal && !*terminal->subagent_handle && runner->is_main_session())
    persist_error = co_await record_terminal_outcome_before_send(runner, terminal->outcome, terminal->prompt_id,
                                                                terminal->error);

  const bool terminal = is_terminal_event(*runner, event);
  const auto started = std::chrono::steady_clock::now();
  bool sent = false;
  if (runner->emitter.event_sender) {
    // Already stamped: send through the raw channel.
    auto result = co_await runner->emitter.event_sender->raw().send(std::move(event));
    sent = result.has_value();
  }
  if (sent) co_await publish_prepared(runner, std::move(retry), std::move(failover));
  if (const auto& metrics = runner->emitter.dispatch_metrics) {
    metrics->send_wait.record(std::chrono::steady_clock::now() - started);
    metrics->inc_events_broadcast();
  }
  if (!sent) co_return std::unexpected(TurnError::event_dispatch_failed());
  if (terminal) confirm_terminal_for_current_prompt(*runner);
  if (persist_error) co_return std::unexpected(std::move(*persist_error));
  co_return std::expected<void, TurnError>{};
}

bool is_terminal_event(const TurnRunner& runner, const core::DaemonEvent& event) {
  const std::optional<std::string>* handle = nullptr;
  if (const auto* e = event.get_if<core::DaemonEvent::MessageComplete>()) handle = &e->subagent_handle;
  if (const auto terminal = outcome_of(event)) handle = terminal->subagent_handle;
  return handle != nullptr && *handle == runner.identity.subagent_handle;
}

void confirm_terminal_for_current_prompt(const TurnRunner& runner) {
  runner.entry.terminal_confirmation->set(runner.identity.prompt_id);
}

void clear_terminal_confirmation(const TurnRunner& runner) {
  runner.entry.terminal_confirmation->set(std::nullopt);
  runner.emitter.terminal_outcome_intent->set(std::nullopt);
}

std::optional<core::PromptId> terminal_confirmation(const TurnRunner& runner) {
  return runner.entry.terminal_confirmation->get();
}

void set_terminal_outcome_intent(const TurnRunner& runner, const core::PromptId& prompt_id, core::TurnOutcome outcome,
                                 bool recorded, bool record_failed) {
  runner.emitter.terminal_outcome_intent->set(TerminalOutcomeIntent{std::move(outcome), prompt_id, recorded, record_failed});
}

std::optional<TerminalOutcomeIntent> terminal_outcome_intent_for(const TurnRunner& runner,
                                                                 const core::PromptId& prompt_id) {
  auto intent = runner.emitter.terminal_outcome_intent->get();
  if (intent && intent->prompt_id == prompt_id) return intent;
  return std::nullopt;
}

bool already_recorded(const TurnRunner& runner, const core::PromptId& prompt_id) {
  return runner.emitter.conversation->with([&](const auto& conversation_log) {
    const std::vector<core::Message>& conversation = conversation_log.messages();
    return std::any_of(conversation.begin(), conversation.end(), [&](const core::Message& m) {
      const auto* outcome = std::get_if<core::Message::TurnOutcomeV1>(&m.value);
      return outcome != nullptr && outcome->prompt_id == prompt_id;
    });
  });
}

rt::Task<std::expected<void, TurnError>> record_turn_outcome(std::shared_ptr<TurnRunner> runner,
                                                             core::PromptId prompt_id, core::TurnOutcome outcome,
                                                             std::optional<core::PromptId> superseded_by,
                                                             std::optional<std::string> error) {
  if (!runner->is_main_session()) co_return std::expected<void, TurnError>{};
  if (already_recorded(*runner, prompt_id)) co_return std::expected<void, TurnError>{};
  const base::Timestamp ended_at = runner->turn_outcome_decision_time();
  core::Message entry{core::Message::TurnOutcomeV1{prompt_id, outcome, ended_at, superseded_by, std::move(error)}};
  auto appended = co_await append_message(runner, std::move(entry));
  if (!appended) co_return std::unexpected(reminder_persist_error("turn outcome", appended.error()));
  core::DaemonEvent event(
      core::DaemonEvent::TurnOutcomeV1{std::move(prompt_id), std::move(outcome), ended_at, std::move(superseded_by)});
  co_return co_await send_event(runner, std::move(event));
}

bool has_substantive_assistant_text(const TurnRunner& runner) {
  return runner.emitter.conversation->with([](const auto& conversation_log) {
    const std::vector<core::Message>& conversation = conversation_log.messages();
    for (const core::Message& m : conversation) {
      const auto* assistant = std::get_if<core::Message::Assistant>(&m.value);
      if (assistant == nullptr) continue;
      for (const core::ContentBlock& block : assistant->blocks) {
        const auto* text = std::get_if<core::ContentBlock::Text>(&block.value);
        if (text != nullptr && text_policy::is_substantive_visible_text(assistant->harness_generated, text->text))
          return true;
      }
    }
    return false;
  });
}

bool turn_has_meaningful_visible_output(const TurnRunner& runner) {
  const core::PromptId current = runner.identity.prompt_id;
  return runner.emitter.conversation->with([&](const auto& conversation_log) {
    const std::vector<core::Message>& conversation = conversation_log.messages();
    for (const core::Message& m : conversation) {
      const auto* assistant = std::get_if<core::Message::Assistant>(&m.value);
      if (assistant == nullptr || assistant->prompt_id != current) continue;
      for (const core::ContentBlock& block : assistant->blocks) {
        if (std::holds_alternative<core::ContentBlock::ToolUse>(block.value)) return true;
        const auto* text = std::get_if<core::ContentBlock::Text>(&block.value);
        if (text == nullptr) continue;
        const std::string_view trimmed = base::trim_unicode_whitespace(text->text);
        if (trimmed.empty()) continue;
        if (!assistant->harness_generated || !is_harness_give_up_text(trimmed)) return true;
      }
    }
    return false;
  });
}

std::optional<std::string> tool_name_for_call_id(const TurnRunner& runner, std::string_view call_id) {
  return runner.emitter.conversation->with([&](const auto& conversation_log) -> std::optional<std::string> {
    const std::vector<core::Message>& conversation = conversation_log.messages();
    for (auto m = conversation.rbegin(); m != conversation.rend(); ++m) {
      const auto* assistant = std::get_if<core::Message::Assistant>(&m->value);
      if (assistant == nullptr) continue;
      for (const core::ContentBlock& block : assistant->blocks) {
        const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value);
        if (use != nullptr && use->id == call_id) return use->name;
      }
    }
    return std::nullopt;
  });
}

rt::Task<std::expected<void, TurnError>> emit_notification_message(std::shared_ptr<TurnRunner> runner,
                                                                   std::string text) {
  if (!runner->is_main_session()) co_return std::expected<void, TurnError>{};
  const core::PromptId prompt = runner->identity.prompt_id;
  core::DaemonEvent start(core::DaemonEvent::ContentBlockStart{prompt, 0, {core::ContentBlockKind::Text{}}, std::nullopt});
  if (auto sent = co_await send_event(runner, std::move(start)); !sent) co_return sent;
  core::DaemonEvent delta(
      core::DaemonEvent::ContentBlockDelta{prompt, 0, {core::BlockDeltaPayload::Text{std::move(text)}}, std::nullopt});
  if (auto sent = co_await send_event(runner, std::move(delta)); !sent) co_return sent;
  core::DaemonEvent stop(core::DaemonEvent::ContentBlockStop{prompt, 0, std::nullopt});
  co_return co_await send_event(runner, std::move(stop));
}

rt::Task<std::expected<std::string, TurnError>> append_notification_message(std::shared_ptr<TurnRunner> runner,
                                                                            std::string text, std::string label) {
  core::Message::Assistant assistant;
  assistant.blocks.push_back(core::ContentBlock{core::ContentBlock::Text{text, std::nullopt}});
  assistant.prompt_id = runner->identity.prompt_id;
  assistant.emitted_at = base::now_utc();
  assistant.harness_generated = true;
  std::vector<core::Message> one;
  one.push_back(core::Message{std::move(assistant)});
  auto appended = co_await append_messages(runner, std::move(one));
  if (!appended) co_return std::unexpected(reminder_persist_error(label, appended.error()));
  co_return text;
}

}  // namespace ow::daemon::agent_loop::turn_runner_impl
