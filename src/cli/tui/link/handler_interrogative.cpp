// The outcomes of an interrogative answer and of the monitor switch sent with it. A success
// closes the takeover if the daemon's withdrawal has not already; a failure is shown loudly,
// since the agent may still be waiting on an answer the user believes was given.
#include <fmt/format.h>

#include "cli/tui/link/external_event_handler.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/turn_timers.hpp"

namespace ow::cli::tui {

ExternalEventOutcome handle_interrogative_response(ExternalEventContext& context,
                                                   const TuiExternalEvent::InterrogativeResponded& outcome) {
  AppState& state = context.state;
  const rt::Instant now = context.clock.now;
  const ExternalEventOutcome redraw = ExternalEventOutcome::redraw_if(true);
  if (!outcome.error) {
    const std::optional<core::InterrogativeId>& paused_by = state.turn_paused_by_interrogative;
    const bool paused_by_other = state.current_turn && paused_by && *paused_by != outcome.id;
    // The question stopped the timer of the turn that is still in flight: the answer lets it run on.
    std::optional<core::PromptId> resume;
    if (state.current_turn && paused_by == outcome.id && outcome.flags.resume_turn_timer && state.current_prompt_id) {
      const auto timer = state.turn_timers.find(*state.current_prompt_id);
      if (timer != state.turn_timers.end() && timer->second.ended_at) resume = state.current_prompt_id;
    }
    const bool was_open = state.clear_interrogative_takeover(outcome.id);
    if (was_open) {
      state.remove_parent_interrogative_note(outcome.id);
      if (outcome.flags.clear_prompt_on_success) {
        state.prompt_input.clear();
        state.prompt_history.reset_navigation();
      }
      if (outcome.flags.release_turn && !state.current_turn) release_turn_for_cancelled_interrogative(state, now);
      if (resume) {
        start_agent_turn_timer(state, *resume, now);
        state.turn_paused_by_interrogative.reset();
      }
    } else if (!outcome.flags.optimistic_close || paused_by_other) {
      return redraw;
    }
    state.status_flash = Flash::lasting("Response sent", FlashLevel::success, now);
    return redraw;
  }
  const std::string& error = *outcome.error;
  if (state.interrogative_response_pending == outcome.id) state.interrogative_response_pending.reset();
  if (outcome.flags.optimistic_close) state.state_refresh_wanted = true;
  const std::string id = outcome.id.to_string();
  state.error_dialog = ErrorDialogState{
      "Permission response failed",
      fmt::format("{} did not reach the daemon cleanly.", outcome.label),
      {{"action", outcome.label},
       {"interrogative", id},
       {"optimistic close", outcome.flags.optimistic_close ? "true" : "false"},
       {"error", error}}};
  state.open_floating_window(FloatingWindow::ErrorDialog);
  push_runtime_note(state, NoteKind::failure,
                    fmt::format("Permission response failed for interrogative {}: {}", id, error));
  return redraw;
}

ExternalEventOutcome handle_permission_monitor_switch(AppState& state, const std::optional<std::string>& error,
                                                      rt::Instant now) {
  if (error) state.status_flash = Flash::lasting(fmt::format("Monitor switch failed: {}", *error), FlashLevel::error, now);
  return ExternalEventOutcome::redraw_if(true);
}

}  // namespace ow::cli::tui
