// The takeover steps that the key layer chose, turned into edits of the takeover or into one
// answer. An answer goes at most once per interrogative (the state's answer latch), in a task
// of its own; its outcome comes back on the external channel as InterrogativeResponded.
#pragma once

#include <optional>
#include <string>

#include "cli/tui/link/external_event.hpp"
#include "cli/tui/link/state_refresh.hpp"
#include "cli/tui/state/app_state.hpp"
#include "core/wire/interrogative_response.hpp"

namespace ow::cli::tui {

// The answers of yes, no and submit for what is pending; cancel where the kind has none.
core::InterrogativeResponse pending_yes_response(const AppState& state);
core::InterrogativeResponse pending_no_response(const AppState& state);
core::InterrogativeResponse pending_submit_response(const AppState& state);

// "Allow once", "Allow (session)", "Deny", "Cancel", ...
std::string response_label(const core::InterrogativeResponse& answer);

// An allow for a tool call whose command the last frame did not show: never sent.
bool allow_of_unseen_command(const AppState& state, const core::InterrogativeResponse& answer);

// Sends the answer for the pending interrogative, with a monitor switch after it when asked.
// Refused (nothing changes) without a pending interrogative, when an answer already went for
// it, or for an allow of an unseen command. A cancel and an allow once close the takeover at once.
ExternalEventOutcome submit_pending_interrogative_with_monitor_switch(AppState& state, TaskHandles tasks,
                                                                      core::InterrogativeResponse answer,
                                                                      std::optional<core::PermissionMonitorMode> monitor,
                                                                      rt::Instant now);
ExternalEventOutcome submit_pending_interrogative(AppState& state, TaskHandles tasks,
                                                  core::InterrogativeResponse answer, rt::Instant now);
// Submit while the monitor row is focused: allow once, and switch to the row's mode unless it
// is the daemon's current one.
ExternalEventOutcome apply_permission_monitor_switch(AppState& state, TaskHandles tasks, rt::Instant now);

// The digit keys (index = digit − 1): true when a row was selected, and the caller submits.
bool select_interrogative_index_for_submit(AppState& state, std::uint64_t index);
// Up and Down in the permission view; true when something changed.
bool select_interrogative_option(AppState& state, bool forward);
// Left and Right on the monitor row.
bool cycle_interrogative_monitor_mode(AppState& state, bool forward);
// PageUp and PageDown over the tool preview, then the classifier section.
bool page_interrogative_context(AppState& state, bool up);

// Plans and clarifications share the digit, select and submit steps above; the plan text and
// the goal summary share the page, wheel and scrollbar steps with the form's context.

// The question form. Enter: with the review open, the answers are sent; otherwise the form
// moves on (and the takeover's scroll starts again when the question changed).
ExternalEventOutcome advance_or_submit_ask_user_question(AppState& state, TaskHandles tasks, rt::Instant now);
bool select_ask_question(AppState& state, bool forward);
bool toggle_interrogative_selection(AppState& state);
bool toggle_ask_custom_focus(AppState& state);
bool clear_ask_custom_text(AppState& state);
bool exit_ask_custom_text(AppState& state);
// One wheel notch over the form: its context moves one line.
bool scroll_interrogative_context_line(AppState& state, bool up);
// Shows or hides the form's context.
bool toggle_interrogative_context(AppState& state);
// The current question's context as last drawn; none without a form or on its review screen.
std::optional<ScrollTriple> interrogative_context_scroll(AppState& state);
// Moves the current question's context to a position of its scrollbar.
bool drag_interrogative_context_scrollbar(AppState& state, std::uint64_t position);
// Typed and pasted text for the form's answer editor; false when no editor can take it (the
// caller drops the paste) or an answer is already on its way.
bool handle_interrogative_input(AppState& state, const ::ow::tui::Input& input);
bool handle_interrogative_paste(AppState& state, std::string_view text, std::uint64_t collapse_threshold);

// The plan's refusal feedback: Tab opens and closes its editor, Ctrl+Up closes it keeping the
// text, Esc and the end-session chord first empty it. Each is false for other kinds.
bool toggle_plan_refusal_focus(AppState& state);
bool close_plan_refusal(AppState& state);
bool clear_plan_refusal_text(AppState& state);
bool plan_refusal_has_text(const AppState& state);

// What the takeover's copy key copies, with its label: the plan's text ("Copy plan") or the
// current question's explanation ("Copy explanation"); none without one.
struct InterrogativeCopyTarget {
  std::string text;
  std::string label;
  friend bool operator==(const InterrogativeCopyTarget&, const InterrogativeCopyTarget&) = default;
};
std::optional<InterrogativeCopyTarget> interrogative_copy_target(const AppState& state);

// The task that sends one answer and reports it.
void spawn_interrogative_response(TaskHandles tasks, core::InterrogativeId id, core::InterrogativeResponse answer,
                                  std::string label, std::optional<core::PermissionMonitorMode> monitor,
                                  AnswerFlags flags);

}  // namespace ow::cli::tui
