// Per-prompt turn timers: a live clock while a turn runs, a frozen duration once it ends.
// Every operation takes the `now` of its reduction, so one reduction uses one clock reading.
#pragma once

#include <cstdint>

#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

// Ends every other running timer as completed at `now`; a running timer keeps its start.
void start_agent_turn_timer(AppState& state, const core::PromptId& prompt_id, rt::Instant now);
// The first stop wins; a prompt without a timer gets an ended timer of zero length.
void complete_agent_turn_timer(AppState& state, const core::PromptId& prompt_id, rt::Instant now);
// A turn that goes on after its timer stopped (a goal continuation) runs again from its start.
void resume_agent_turn_timer(AppState& state, const core::PromptId& prompt_id, rt::Instant now);
void fail_agent_turn_timer(AppState& state, const core::PromptId& prompt_id, rt::Instant now);
// Always sets the end, over an earlier stop too.
void force_cancel_agent_turn_timer(AppState& state, const core::PromptId& prompt_id, rt::Instant now);
// The superseding prompt takes over the superseded one's start.
void supersede_agent_turn_timer(AppState& state, const core::PromptId& superseded, const core::PromptId& by,
                                rt::Instant now);
// Retires the prompt's provider retry wait, when it has one, into `retired_provider_waits`.
void drop_provider_wait(AppState& state, const core::PromptId& prompt_id, rt::Instant now);
std::uint32_t recount_running_turn_timers(AppState& state);

}  // namespace ow::cli::tui
