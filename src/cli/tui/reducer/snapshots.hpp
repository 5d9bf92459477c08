// The snapshot reducers: a fetched state snapshot (GET /state) folded into the interface state,
// and a history snapshot (GET /history) rebuilding the conversation. Both are least forms for
// now: the fields and item kinds the turn display needs (listed in each .cpp); the rest is
// skipped and left as it was.
#pragma once

#include <span>
#include <vector>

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
// Cuts the conversation back to the rewound prompt (or message index), forgets what belonged to
// the cut-off turns, puts the rewound prompt back into the editor and notes the rewind.
ReduceOutcome apply_rewind(AppState& state, const core::DaemonEvent::SessionRewound& rewind);
// Whether the prompt's card sits at `threshold` or later; none without a card.
std::optional<bool> card_index_at_least(const AppState& state, const core::PromptId& id, std::size_t threshold);
// The reference reasons naming `prompt`, in their order: ("skill", name), ("file", path, kind),
// ("subagent", name). Reasons without a prompt id, of another prompt or of any other kind (the
// skill index among them) give nothing.
std::vector<entry::PromptReference> prompt_reference_entries(std::span<const core::SystemReminderReason> reasons,
                                                             const core::PromptId& prompt);
// Adds the goal's status card when its status differs from the last one shown.
bool sync_goal_status_card(AppState& state);
// The warning and provider-notice cards brought in line with a state snapshot's lists; true when
// a card was pushed, removed or edited.
bool reconcile_warning_cards(AppState& state, const core::SessionStateSnapshot& snap);

}  // namespace ow::cli::tui
