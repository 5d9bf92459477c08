// The results of the refresh tasks and the busy watchdog: a session-state refresh, a history
// refresh, a finished prompt history write, and the periodic watchdog tick. Each completes its
// latch, drops what went stale while it was in flight, and starts the follow-up.
#include <chrono>

#include "base/log/log.hpp"
#include "cli/tui/link/external_event_handler.hpp"
#include "cli/tui/link/jobs_viewer_requests.hpp"
#include "cli/tui/link/spawn_actions.hpp"
#include "cli/tui/reducer/snapshots.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/turn_timers.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::string_view kLogTarget = "ostrawind_cli::tui::external_event_handler::refresh";
constexpr rt::Duration kStalledTurnRelease = std::chrono::seconds(3);
constexpr rt::Duration kWatchdogPoll = std::chrono::seconds(15);

// While the user answers an interrogative or a plan hand-off is armed, the snapshot's
// turn-in-flight step must not end the local turn: the turn markers stay out of its reach.
ReduceOutcome apply_snapshot_guarded(AppState& state, const core::SessionStateSnapshot& snapshot, rt::Instant now,
                                     bool keep_local_turn) {
  const bool hold = keep_local_turn || state.pending_interrogative || state.plan_handoff_confirm_deadline;
  if (!hold) return apply_state_snapshot(state, snapshot, now);
  auto prompt_id = state.current_prompt_id;
  const bool busy = state.prompt_busy, cancelling = state.cancel_pending;
  auto turn = std::move(state.current_turn);
  state.current_turn.reset();
  ReduceOutcome outcome = apply_state_snapshot(state, snapshot, now);
  state.current_prompt_id = std::move(prompt_id);
  state.prompt_busy = busy;
  state.cancel_pending = cancelling;
  state.current_turn = std::move(turn);
  return outcome;
}

// A fresh snapshot brings the open jobs viewer a new window (unless the user is searching) and
// the selected job's detail.
void refresh_jobs_viewer(ExternalEventContext& context) {
  AppState& state = context.state;
  if (state.floating_window != FloatingWindow::JobsViewer) return;
  JobsViewerMk2State& v = state.jobs_viewer;
  if (v.search_text.empty()) v.window_stale = true;
  const auto before = jobs_viewer::selected_job_key(state);
  jobs_viewer::normalize_jobs_mk2_selection(state);
  if (jobs_viewer::selected_job_key(state) != before) v.begin_detail_state(v.selected_handle, v.selected_sub);
  if (context.runtime) jobs_viewer::request_selected_job_detail(state, context.tasks());
}

}  // namespace

void request_state_refresh(ExternalEventContext& context, RefreshReason reason) {
  if (!context.runtime) return;
  maybe_spawn_state_refresh(context.tasks(), context.refresh, context.state_refresh_task, refresh_guards(context.state),
                            reason);
}

void discard_stale_goal_portion(const AppState& state, std::uint64_t goal_generation,
                                core::SessionStateSnapshot& snapshot) {
  if (goal_generation != state.goal_revision) snapshot.current_goal = state.current_goal;
}

void discard_stale_conversation_updates_portion(const AppState& state, std::uint32_t conversation_updates_generation,
                                                core::SessionStateSnapshot& snapshot) {
  if (conversation_updates_generation != state.conversation_updates_seen.generation) {
    snapshot.conversation_updates = state.conversation_updates;
  }
}

ExternalEventOutcome handle_busy_watchdog_tick(ExternalEventContext& context) {
  AppState& state = context.state;
  const rt::Instant now = context.clock.now;
  if (state.busy_watchdog && state.current_prompt_id == state.busy_watchdog->first &&
      now - state.busy_watchdog->second >= kStalledTurnRelease) {
    const core::PromptId key = state.busy_watchdog->first;
    state.busy_watchdog.reset();
    state.current_prompt_id.reset();
    state.discard_in_progress_assistant();
    force_cancel_agent_turn_timer(state, key, now);
    state.prompt_busy = false;
    state.clear_busy_watchdog();
  }
  if (state.state_refresh_wanted) {
    request_state_refresh(context, RefreshReason::busy_watchdog);
  } else if (state.assistant_turn_active()) {
    const auto since = state.last_turn_activity_at ? state.last_turn_activity_at : state.prompt_accepted_at;
    if (since && now - *since >= kWatchdogPoll) request_state_refresh(context, RefreshReason::busy_watchdog);
  }
  return {};
}

ExternalEventOutcome handle_state_refreshed(ExternalEventContext& context, TuiExternalEvent::StateRefreshed event) {
  AppState& state = context.state;
  const rt::Instant now = context.clock.now;
  const std::optional<RefreshReason> follow_up = std::exchange(context.refresh.state_refresh_follow_up, std::nullopt);
  context.refresh.state_refresh_in_flight = false;
  std::optional<WindowTitleState> saved_title;
  if (event.guards.window_title_generation != state.window_title_generation) saved_title = state.session_title;
  const auto put_back_title = [&] {
    if (!saved_title) return;
    state.session_title.title = saved_title->title;
    state.session_title.applied = saved_title->applied;
  };
  const bool context_current = event.guards.context_generation == state.clear_generation;
  // The first answer of the daemon: the picker's facets come from its catalog from now on.
  if (!state.facet_catalog_requested && context.runtime) {
    state.facet_catalog_requested = true;
    spawn_facet_catalog_fetch(context.tasks(), ++state.facet_catalog_fetches);
  }

  ExternalEventOutcome result;
  if (event.reason == RefreshReason::busy_watchdog) {
    if (event.result && *event.result) {
      core::SessionStateSnapshot& snapshot = (*event.result)->state;
      discard_stale_goal_portion(state, event.guards.goal_generation, snapshot);
      discard_stale_conversation_updates_portion(state, event.guards.conversation_updates_generation, snapshot);
      if (snapshot.turn_in_flight) {
        // The turn still runs: only the watchdog learns that it was confirmed.
        state.last_turn_activity_at = now;
      } else {
        if (context_current) state.context_clear_pending = false;
        const bool local_turn = state.current_turn.has_value() || state.prompt_accepted_at.has_value();
        const ReduceOutcome outcome = apply_snapshot_guarded(state, snapshot, now, local_turn);
        put_back_title();
        if (outcome.local_turn_cleared) state.purge_in_flight_assistant_cards();
        if (!local_turn) state.clear_busy_watchdog();
        result.redraw = outcome.redraw;
      }
    }
  } else if (!event.result || !*event.result) {
    const std::string error = event.result ? std::string("empty snapshot") : event.result.error();
    if (event.reason == RefreshReason::shell_reset) {
      state.status_flash = Flash::lasting("Shell environment reset failed: " + error, FlashLevel::error, now);
    } else if (event.reason == RefreshReason::user_request) {
      state.status_flash = Flash::lasting("Failed to refresh session state: " + error, FlashLevel::error, now);
    } else {
      push_runtime_note(state, NoteKind::daemon_link, "Failed to refresh session state: " + error);
    }
    result.redraw = true;
  } else {
    core::SessionStateSnapshot& snapshot = (*event.result)->state;
    discard_stale_goal_portion(state, event.guards.goal_generation, snapshot);
    discard_stale_conversation_updates_portion(state, event.guards.conversation_updates_generation, snapshot);
    if (context_current) state.context_clear_pending = false;
    const ReduceOutcome outcome = apply_snapshot_guarded(state, snapshot, now, false);
    put_back_title();
    if (outcome.local_turn_cleared) state.purge_in_flight_assistant_cards();
    ++state.jobs_refresh_counter;
    if (context.runtime) spawn_active_jobs_summary(context.tasks(), state.jobs_refresh_counter);
    refresh_jobs_viewer(context);
    register_reducer_animations(context.sinks.scheduler, context.sinks.animations_enabled, outcome.animations);
    apply_window_title_outcome(state, outcome, context.sinks);
    if (!state.prompt_busy) state.clear_busy_watchdog();
    if (event.reason == RefreshReason::user_request) {
      state.status_flash = Flash::lasting("Session state refreshed", FlashLevel::success, now);
      result.redraw = true;
    } else if (event.reason == RefreshReason::shell_reset) {
      state.status_flash = Flash::lasting("Shell environment reset", FlashLevel::success, now);
      result.redraw = true;
    } else {
      result.redraw = outcome.redraw;
    }
  }
  if (follow_up) request_state_refresh(context, *follow_up);
  return result;
}

ExternalEventOutcome handle_editor_refresh(ExternalEventContext& context, TuiExternalEvent::EditorRefresh event) {
  AppState& state = context.state;
  StateRefreshRuntime& refresh = context.refresh;
  if (event.refresh_id != refresh.editor_refresh_id) {
    // A newer refresh owns the event stream: the forwarder this one brought must not read it too.
    if (event.stream) event.stream->abort();
    return {};
  }
  if (event.stream) {
    if (!refresh.event_stream_forwarder) refresh.event_stream_forwarder = std::make_shared<ForwarderSlot>();
    (void)refresh.event_stream_forwarder->put(event.stream->abort_handle());
    OW_LOG_INFO(kLogTarget, "event stream forwarder reconnected", {"outcome", "ok"});
    // The conversation went on while the stream was stopped; the state snapshot does not carry
    // it, the history does.
    if (context.runtime) maybe_spawn_history_refresh(context.tasks(), refresh);
  } else {
    OW_LOG_INFO(kLogTarget, "event stream forwarder reconnect failed", {"outcome", "error"}, {"error", event.stream.error()});
    push_runtime_note(state, NoteKind::daemon_link, "SSE reconnect after editor failed: " + event.stream.error());
  }
  // Something that could change the snapshot arrived while it was fetched: the snapshot is older
  // than the state.
  if (event.events_seen != refresh.events_seen) return {};
  if (!event.state || !*event.state) {
    const std::string error = event.state ? std::string("empty snapshot") : event.state.error();
    push_runtime_note(state, NoteKind::daemon_link, "Failed to refresh session state after editor: " + error);
    return ExternalEventOutcome::redraw_if(true);
  }
  core::SessionStateSnapshot& snapshot = **event.state;
  discard_stale_goal_portion(state, event.goal_generation, snapshot);
  discard_stale_conversation_updates_portion(state, event.conversation_updates_generation, snapshot);
  if (event.context_generation == state.clear_generation) state.context_clear_pending = false;
  if (!snapshot.turn_in_flight && state.current_prompt_id && !state.pending_interrogative &&
      !state.plan_handoff_confirm_deadline) {
    // The turn ended while the stream was stopped, so its end never arrived: the snapshot ends
    // it here, and the history refresh puts its answer in place.
    complete_agent_turn_timer(state, *state.current_prompt_id, context.clock.now);
  }
  const ReduceOutcome outcome = apply_snapshot_guarded(state, snapshot, context.clock.now, false);
  if (outcome.local_turn_cleared) state.purge_in_flight_assistant_cards();
  register_reducer_animations(context.sinks.scheduler, context.sinks.animations_enabled, outcome.animations);
  apply_window_title_outcome(state, outcome, context.sinks);
  return ExternalEventOutcome::redraw_if(outcome.redraw);
}

ExternalEventOutcome handle_history_refreshed(ExternalEventContext& context, TuiExternalEvent::HistoryRefreshed event) {
  AppState& state = context.state;
  switch (history_refresh_completed(context.refresh, event.generation)) {
    case HistoryCompletion::stale: return {};
    case HistoryCompletion::current_with_follow_up:
      if (!event.result) {
        OW_LOG_DEBUG(kLogTarget, "superseded history refresh failed; follow-up is already scheduled",
                     {"error", event.result.error()});
      }
      if (context.runtime) maybe_spawn_history_refresh(context.tasks(), context.refresh);
      return {};
    case HistoryCompletion::current: break;
  }
  if (!event.result || !*event.result) {
    const std::string error = event.result ? std::string("empty snapshot") : event.result.error();
    state.status_flash = Flash::lasting("History refresh failed: " + error, FlashLevel::warning, context.clock.now);
    return ExternalEventOutcome::redraw_if(true);
  }
  const core::SessionHistorySnapshot& snapshot = **event.result;
  if (state.history_revision && *state.history_revision == snapshot.history_revision) return {};
  apply_history_snapshot(state, snapshot);
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_prompt_history_written(ExternalEventContext& context, const std::optional<std::string>& error) {
  prune_and_count_pending(context.refresh.prompt_history.writes);
  if (!error) return {};
  context.state.status_flash =
      Flash::lasting("Prompt history was not saved: " + *error, FlashLevel::warning, context.clock.now);
  return ExternalEventOutcome::redraw_if(true);
}

}  // namespace ow::cli::tui
