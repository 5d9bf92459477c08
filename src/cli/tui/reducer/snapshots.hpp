// The snapshot reducers: a fetched state snapshot (GET /state) folded into the interface state,
// and a history snapshot (GET /history) rebuilding the conversation. Both are least forms for
// now: the fields and item kinds the turn display needs (listed in each .cpp); the rest is
// skipped and left as it was.
#pragma once

#include "cli/tui/reducer/reduce_outcome.hpp"
#include "cli/tui/state/app_state.hpp"
#include "core/event/daemon_event.hpp"
#include "core/state/history_snapshot.hpp"
#include "core/state/state_snapshot.hpp"

namespace ow::cli::tui {

ReduceOutcome apply_state_snapshot(AppState& state, const core::SessionStateSnapshot& snapshot, rt::Instant now);
ReduceOutcome apply_history_snapshot(AppState& state, const core::SessionHistorySnapshot& snapshot);
// The conversation was cut back: forget the followed prompt and ask for the history that
// rebuilds it.
ReduceOutcome apply_rewind(AppState& state, const core::DaemonEvent::SessionRewound& rewind);
// Adds the goal's status card when its status differs from the last one shown.
bool sync_goal_status_card(AppState& state);
// The warning and provider-notice cards brought in line with a state snapshot's lists; true when
// a card was pushed, removed or edited.
bool reconcile_warning_cards(AppState& state, const core::SessionStateSnapshot& snap);

}  // namespace ow::cli::tui
