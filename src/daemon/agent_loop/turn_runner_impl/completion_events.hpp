// The turn's one event emitter and the small queries the completion, cancellation and batch
// code ask of what the developer has seen. Every event a turn produces leaves through
// send_event, which makes a main-session terminal outcome durable before the terminal event
// becomes visible, and publishes the sync records two event kinds imply only after the event
// went out.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/event/daemon_event.hpp"
#include "daemon/agent_loop/types.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop::turn_runner_impl {

using turn_runner::TerminalOutcomeIntent;
using turn_runner::TurnRunner;

// Stamp, (stable usage for a main model_error), durable terminal outcome, send, publish,
// metrics, confirmation. A closed channel gives "event dispatch failed" and publishes nothing;
// a failed outcome write still sends and is returned after the send.
rt::Task<std::expected<void, TurnError>> send_event(std::shared_ptr<TurnRunner> runner, core::DaemonEvent event);

// message_complete, turn_cancelled, model_error or harness_error of this runner's own scope.
bool is_terminal_event(const TurnRunner& runner, const core::DaemonEvent& event);
void confirm_terminal_for_current_prompt(const TurnRunner& runner);
// Clears the confirmation, then the intent (one lock after the other).
void clear_terminal_confirmation(const TurnRunner& runner);
std::optional<core::PromptId> terminal_confirmation(const TurnRunner& runner);

void set_terminal_outcome_intent(const TurnRunner& runner, const core::PromptId& prompt_id, core::TurnOutcome outcome,
                                 bool recorded, bool record_failed);
std::optional<TerminalOutcomeIntent> terminal_outcome_intent_for(const TurnRunner& runner,
                                                                 const core::PromptId& prompt_id);
// Whether the runner's conversation already holds an outcome for the prompt.
bool already_recorded(const TurnRunner& runner, const core::PromptId& prompt_id);
// A prompt's one durable outcome: the turn_outcome_v1 message, then its event. Sub-agents and
// prompts already recorded write nothing; a failed append emits nothing. `error` is kept with an
// errored outcome, so that a rebuilt conversation still shows why the turn failed.
rt::Task<std::expected<void, TurnError>> record_turn_outcome(std::shared_ptr<TurnRunner> runner,
                                                             core::PromptId prompt_id, core::TurnOutcome outcome,
                                                             std::optional<core::PromptId> superseded_by = std::nullopt,
                                                             std::optional<std::string> error = std::nullopt);

bool has_substantive_assistant_text(const TurnRunner& runner);
// Whether the developer saw anything for the current prompt: a tool use, or text that is not
// one of the harness's own give-up notes.
bool turn_has_meaningful_visible_output(const TurnRunner& runner);
// The tool of the newest tool use with this id.
std::optional<std::string> tool_name_for_call_id(const TurnRunner& runner, std::string_view call_id);

// Streams one harness text block for the current prompt (main session only).
rt::Task<std::expected<void, TurnError>> emit_notification_message(std::shared_ptr<TurnRunner> runner,
                                                                   std::string text);
// Persists the text as a harness-generated assistant message and gives it back for emission;
// "provider error: failed to persist {label}: {history error}" when the append fails.
rt::Task<std::expected<std::string, TurnError>> append_notification_message(std::shared_ptr<TurnRunner> runner,
                                                                            std::string text, std::string label);

}  // namespace ow::daemon::agent_loop::turn_runner_impl
