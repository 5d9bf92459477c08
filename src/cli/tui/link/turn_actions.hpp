// Turn actions: what the interface does when the developer interrupts or steers the running
// turn (cancel it, send its shell tool to the background, pull back the newest queued prompt),
// each a few state changes, a flash and at most one task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "cli/tui/link/state_refresh.hpp"
#include "cli/tui/surface/derive.hpp"

namespace ow::cli::tui {

void cancel_turn(AppState& state, TaskHandles tasks, rt::Instant now);
void send_to_background(AppState& state, TaskHandles tasks, rt::Instant now);
void dequeue_newest_turn_input(AppState& state, TaskHandles tasks);
// The first Esc while approved-plan execution starts: a second one within 4 s cancels it.
void confirm_plan_handoff_cancel(AppState& state, rt::Instant now);
// Input typed while approved-plan execution starts is not sent; the flash says why.
void defer_plan_handoff_continuation_input(AppState& state, rt::Instant now);
// The second Esc while a compaction runs: false, and nothing shown, when none was accepted.
bool cancel_pending_compaction(AppState& state, TaskHandles tasks, rt::Instant now);

// The text shown when sending to the background failed.
std::string background_failure_message(const client::TuiTransportError& error);

}  // namespace ow::cli::tui
