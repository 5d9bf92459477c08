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

// The task that sends one answer and reports it.
void spawn_interrogative_response(TaskHandles tasks, core::InterrogativeId id, core::InterrogativeResponse answer,
                                  std::string label, std::optional<core::PermissionMonitorMode> monitor,
                                  AnswerFlags flags);

}  // namespace ow::cli::tui
