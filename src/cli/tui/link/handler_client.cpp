// What arrives from the daemon's event stream: each item, a stream error, the end of the
// stream, and the loss of the attachment lease.
#include "cli/tui/link/external_event_handler.hpp"
#include "cli/tui/link/spawn_actions.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/turn_timers.hpp"

namespace ow::cli::tui {

bool assistant_message_streaming(const AppState& state) {
  const auto& turn = state.current_turn;
  return turn && (!turn->blocks.empty() || !turn->open_blocks.empty() || !turn->finished_blocks.empty() ||
                  turn->text_length > 0);
}

ExternalEventOutcome handle_daemon_event(ExternalEventContext& context, const client::SseEvent& item) {
  AppState& state = context.state;
  const ReduceOutcome outcome = apply_client_event(state, item, context.clock);
  register_reducer_animations(context.sinks.scheduler, context.sinks.animations_enabled, outcome.animations);
  apply_window_title_outcome(state, outcome, context.sinks);
  if (outcome.conversation_changed && state.viewport.conversation_scroll_offset == 0) state.viewport.new_messages_below = false;
  if (outcome.refresh_state) {
    ++state.jobs_refresh_counter;
    if (context.runtime) request_state_refresh(context, RefreshReason::background);
  }
  // A changed catalog (a reload, a plugin publication) may add or remove facets.
  if (const auto* known = std::get_if<client::SseEvent::Event>(&item.v);
      known && known->envelope.event.get_if<core::DaemonEvent::DaemonCatalogChanged>() && context.runtime)
    spawn_facet_catalog_fetch(context.tasks(), ++state.facet_catalog_fetches);
  if (outcome.invalidate_history) {
    invalidate_history_refresh(context.refresh);
  } else if (outcome.refresh_history || (outcome.conversation_changed && context.refresh.history_in_flight)) {
    if (context.runtime) maybe_spawn_history_refresh(context.tasks(), context.refresh);
  }
  if (outcome.next_frame_flag) state.next_frame_pending = true;
  return ExternalEventOutcome::redraw_if(outcome.redraw);
}

void apply_edited_text(AppState& state, const EditorShelloutTarget& target, std::string text) {
  if (!target.interrogative) {
    state.prompt_input.replace_with(std::move(text));
    (void)state.prompt_input.move_cursor_to_end();
    state.prompt_history.reset_navigation();
    return;
  }
  if (state.interrogative_takeover && state.interrogative_takeover->interrogative_id() == *target.interrogative) {
    state.interrogative_takeover->apply_prepared_answer(std::move(text));
  }
}

ExternalEventOutcome handle_event_stream_error(ExternalEventContext& context, const std::string& message) {
  push_or_update_stream_error_note(context.state, message);
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_event_stream_closed(ExternalEventContext& context) {
  mark_disconnected(context.state, context.clock.now);
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_lease_lost(ExternalEventContext& context, LeaseLostCause cause) {
  AppState& state = context.state;
  if (cause == LeaseLostCause::TransportExpired) mark_disconnected(state, context.clock.now);
  push_runtime_note(state, NoteKind::daemon_link, std::string(tui_lease_lost_note(cause)));
  state.pending_exit = ExitRequest::lease_lost;
  state.lease_lost_reason = static_cast<std::uint8_t>(cause);
  return ExternalEventOutcome::redraw_if(true);
}

void mark_disconnected(AppState& state, rt::Instant now) {
  state.daemon_disconnected = true;
  state.prompt_busy = false;
  state.cancel_pending = false;
  state.current_prompt_id.reset();
  state.accepted_prompt.reset();

  const bool streaming = assistant_message_streaming(state);
  if (streaming) {
    state.discard_in_progress_assistant();
  } else {
    state.purge_in_flight_assistant_cards();
  }
  state.clear_busy_watchdog();
  if (state.interrogative_takeover) {
    state.take_back_lent_editor(std::move(*state.interrogative_takeover).into_lent_editor());
    state.interrogative_takeover.reset();
  }

  // The per-turn state.
  state.current_turn.reset();
  state.interrogative_response_pending.reset();
  state.status_flash.reset();
  state.prompt_accepted_at.reset();
  state.running_tool_name.reset();
  state.attached_turn_pending = 0;
  state.backoff_waits.clear();

  for (auto& [id, timer] : state.turn_timers) {
    if (timer.ended_at) continue;
    timer.ended_at = now;
    timer.state = TurnTimerState::interrupted;
  }
  recount_running_turn_timers(state);
  ++state.turn_timers_revision;
  bool tool_card_changed = false;
  if (state.tool_call_states) {
    for (const auto& [call_id, call_state] : *state.tool_call_states) {
      if (call_state != ToolCallState::pending || state.interrupted_tool_calls.contains(call_id)) continue;
      state.interrupted_tool_calls.emplace(call_id, now);
      tool_card_changed = true;
    }
  }

  if (streaming) {
    state.invalidate_wrap_cache();
    push_runtime_note(state, NoteKind::daemon_link, "Disconnected during streaming");
  } else if (!tool_card_changed) {
    ++state.cards_revision;
  } else {
    state.invalidate_wrap_cache();
  }
}

}  // namespace ow::cli::tui
