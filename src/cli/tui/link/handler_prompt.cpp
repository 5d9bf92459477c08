// The outcomes of a prompt submission, a dequeue and a turn cancellation. The prompt input is
// cleared only when the daemon accepted or queued the prompt, never on a failure.
#include <algorithm>

#include "cli/tui/link/external_event_handler.hpp"
#include "cli/tui/reducer/prompt_projection.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/turn_timers.hpp"

namespace ow::cli::tui {

namespace {

void flash(AppState& state, std::string text, FlashLevel level, rt::Instant now) {
  state.status_flash = Flash::lasting(std::move(text), level, now);
}

void record_in_history(ExternalEventContext& context, std::string visible) {
  auto entry = append_accepted_prompt_to_history(context.state, std::move(visible));
  if (!entry) return;
  if (context.runtime) {
    stage_prompt_history_write(*context.runtime, PromptHistoryWrite::of(std::move(*entry)), context.refresh,
                               context.sender);
  }
}

// The daemon took the prompt in flight (`sent` names it when known). The sent text left the
// composer when it was submitted (it waits in `sent_prompt_draft` in case of a refusal), so
// what the composer holds was typed after and stays. A prompt that never went through the
// composer (the initial prompt, a spawned submission) leaves it as it is too.
void clear_sent_prompt(AppState& state, const std::string* sent) {
  const bool ours = state.prompt_in_flight && (!sent || *state.prompt_in_flight == *sent);
  if (ours) state.prompt_in_flight.reset();
  state.sent_prompt_draft.reset();
  state.pasted_images.clear();
}

}  // namespace

ExternalEventOutcome handle_prompt_failed(AppState& state, const std::string& message, rt::Instant now) {
  state.prompt_busy = false;
  state.prompt_in_flight.reset();
  std::string text = "Prompt not sent: " + message;
  // The unsent prompt comes back for another try; a draft typed since waits behind Down.
  if (state.sent_prompt_draft) {
    PromptInput& editor =
        state.interrogative_takeover ? state.interrogative_takeover->lent_editor() : state.prompt_input;
    if (!editor.is_empty()) {
      state.queue_edit_recall = std::pair{editor.text(), std::vector<core::PromptImagePart>{}};
      text += "; current draft saved, press Down to restore it";
    }
    editor = std::move(*state.sent_prompt_draft);
    state.sent_prompt_draft.reset();
  }
  flash(state, std::move(text), FlashLevel::error, now);
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_prompt_accepted(ExternalEventContext& context, std::string prompt_text,
                                            const core::PromptAccepted& accepted) {
  AppState& state = context.state;
  std::string visible = canonical_visible_prompt(prompt_text);
  record_in_history(context, visible);
  clear_sent_prompt(state, &prompt_text);
  if (!(state.preserve_viewport_on_prompt_accept && state.viewport.conversation_scroll_offset != 0)) {
    state.viewport.conversation_scroll_offset = 0;
    state.viewport.new_messages_below = false;
  }
  const bool redraw = apply_prompt_accepted_at(state, std::move(visible), accepted.prompt_id, {}, context.clock.now,
                                               context.clock.utc_now);
  return ExternalEventOutcome::redraw_if(redraw);
}

ExternalEventOutcome handle_turn_input_queued(ExternalEventContext& context, core::PendingTurnInputItem item) {
  AppState& state = context.state;
  // The daemon's form of a queued prompt can differ from the text sent.
  clear_sent_prompt(state, nullptr);
  record_in_history(context, canonical_visible_prompt(item.content));
  const bool known = std::any_of(state.queued_turn_inputs.begin(), state.queued_turn_inputs.end(),
                                 [&](const core::PendingTurnInputItem& q) { return q.id == item.id; });
  if (!known) state.queued_turn_inputs.push_back(std::move(item));
  flash(state, "Queued for the next agent pause", FlashLevel::success, context.clock.now);
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_turn_input_dequeued(ExternalEventContext& context, TuiExternalEvent::TurnInputDequeued event) {
  AppState& state = context.state;
  const rt::Instant now = context.clock.now;
  if (!event.result) {
    flash(state, "Failed to dequeue queued input: " + event.result.error(), FlashLevel::error, now);
    if (context.runtime) request_state_refresh(context, RefreshReason::background);
    return ExternalEventOutcome::redraw_if(true);
  }
  core::PendingTurnInputSnapshot& snapshot = *event.result;
  state.queued_turn_inputs = std::move(snapshot.items);
  const bool unchanged =
      state.prompt_input.revision() == event.edit_generation && state.pasted_images == event.images_at_request;
  if (!unchanged) return ExternalEventOutcome::redraw_if(true);
  if (snapshot.dequeued_item) {
    if (state.stash_queue_edit_recall()) flash(state, "Current draft saved; press Down to restore it", FlashLevel::info, now);
    state.prompt_input.replace_with(std::move(snapshot.dequeued_item->content));
    state.pasted_images = std::move(snapshot.dequeued_item->images);
    state.recompute_prompt_typeahead();
  } else if (event.fallback) {
    std::erase_if(state.queued_turn_inputs, [&](const core::PendingTurnInputItem& q) { return q.id == event.fallback->id; });
    const bool stashed = state.stash_queue_edit_recall();
    if (stashed) {
      flash(state, "Current draft saved; press Down to restore it (using local compatibility data)", FlashLevel::info, now);
    }
    state.prompt_input.replace_with(std::move(event.fallback->content));
    state.pasted_images = std::move(event.fallback->images);
    if (!stashed) flash(state, "Restored queued input using local compatibility data", FlashLevel::info, now);
    state.recompute_prompt_typeahead();
  }
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_turn_cancel_completed(ExternalEventContext& context, const CancelOutcome& outcome) {
  AppState& state = context.state;
  const rt::Instant now = context.clock.now;
  if (outcome.kind == CancelOutcome::Kind::accepted) {
    state.state_refresh_wanted = true;
    return ExternalEventOutcome::redraw_if(true);
  }
  state.prompt_busy = false;
  if (outcome.kind == CancelOutcome::Kind::no_turn_in_flight) {
    state.cancel_pending = false;
    state.busy_watchdog.reset();
    state.prompt_accepted_at.reset();
    state.clear_busy_watchdog();
    // Collected first: completing a timer changes the map.
    std::vector<core::PromptId> running;
    for (const auto& [id, timer] : state.turn_timers) {
      if (!timer.ended_at) running.push_back(id);
    }
    for (const core::PromptId& id : running) complete_agent_turn_timer(state, id, now);
    state.current_prompt_id.reset();
    if (context.runtime) maybe_spawn_history_refresh(context.tasks(), context.refresh);
    ++state.cards_revision;
    flash(state, "No active turn to cancel; refreshed local busy state.", FlashLevel::error, now);
    return ExternalEventOutcome::redraw_if(true);
  }
  if (!state.current_turn) state.cancel_pending = false;
  state.state_refresh_wanted = true;
  flash(state, "Failed to cancel turn: " + outcome.message, FlashLevel::error, now);
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_image_pasted_for_generation(AppState& state,
                                                        std::expected<core::PromptImagePart, std::string> image,
                                                        std::uint64_t edit_generation, rt::Instant now) {
  // Staleness first, so a capture that failed after the prompt moved on reads as discarded.
  if (state.prompt_busy || state.prompt_input.revision() != edit_generation) {
    flash(state, "Discarded stale clipboard image; the prompt changed or started running", FlashLevel::warning, now);
    return ExternalEventOutcome::redraw_if(true);
  }
  if (!image) {
    flash(state, "Could not paste image: " + image.error(), FlashLevel::error, now);
    return ExternalEventOutcome::redraw_if(true);
  }
  if (state.pasted_images.size() >= kPendingImageLimit) {
    flash(state, "Cannot paste image: pending prompt limit is " + std::to_string(kPendingImageLimit) + " images",
          FlashLevel::warning, now);
    return ExternalEventOutcome::redraw_if(true);
  }
  std::uint64_t total = image->data.data.size();
  bool over = total > kPendingImageBytesLimit;
  for (const core::PromptImagePart& pending : state.pasted_images) {
    if (over) break;
    total += pending.data.data.size();  // each term is at most the limit here, so this cannot wrap
    over = total > kPendingImageBytesLimit;
  }
  if (over) {
    flash(state,
          "Cannot paste image: pending prompt image data limit is " + std::to_string(kPendingImageBytesLimit) + " bytes",
          FlashLevel::warning, now);
    return ExternalEventOutcome::redraw_if(true);
  }
  state.pasted_images.push_back(std::move(*image));
  flash(state, "Pasted image added", FlashLevel::success, now);
  return ExternalEventOutcome::redraw_if(true);
}

}  // namespace ow::cli::tui
