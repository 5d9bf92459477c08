// Putting an interrogative on screen and taking it off, the busy watchdog, and the turn
// predicates that escape routing consults. While any interrogative is shown the prompt
// editor is lent to the takeover; it comes back, draft intact, when the last one is cleared.
#include "cli/tui/state/app_state.hpp"
#include "core/event/daemon_event.hpp"

namespace ow::cli::tui {

namespace {

std::uint8_t monitor_selection(const core::PermissionMonitor& monitor) {
  return static_cast<std::uint8_t>(monitor.v.index());  // standard 0, bypass 1, bypass+ 2, autonomous 3
}

bool apply_prepared(InterrogativeTakeover& takeover, const PendingInterrogative& record) {
  if (const auto* questions = ask_questions(record)) {
    takeover.ask().sync(*questions);
    takeover.ask().init_context_collapse(*questions);
  }
  return record.prepared_answer ? takeover.apply_prepared_answer(*record.prepared_answer) : false;
}

}  // namespace

const std::vector<core::AskUserQuestion>* ask_questions(const PendingInterrogative& pending) {
  if (!pending.event) return nullptr;
  const auto* e = pending.event->get_if<core::DaemonEvent::AskUserQuestion>();
  return e ? &e->payload->questions : nullptr;
}

void AppState::clear_busy_watchdog() {
  prompt_accepted_at.reset();
  last_turn_activity_at.reset();
  state_refresh_wanted = false;
  if (!busy_watchdog || !current_prompt_id || busy_watchdog->first != *current_prompt_id) busy_watchdog.reset();
}

bool AppState::assistant_turn_active() const {
  return current_prompt_id.has_value() && !pending_interrogative && !plan_handoff_confirm_deadline && !cancel_pending;
}

std::optional<rt::Instant> AppState::plan_handoff_confirm_open(rt::Instant now) const {
  if (plan_handoff_confirm_deadline && now < *plan_handoff_confirm_deadline) return plan_handoff_confirm_deadline;
  return std::nullopt;
}

bool AppState::show_or_queue_interrogative(PendingInterrogative record) {
  if (pending_interrogative) {
    queued_interrogatives.push_back(std::move(record));
    return false;
  }
  text_selection.reset();
  prompt_typeahead = TypeaheadKind::None;
  if (interrogative_takeover) {
    interrogative_takeover->reset_for(record.id);
  } else {
    PromptInput lent = std::exchange(prompt_input, PromptInput{});
    interrogative_takeover.emplace(record.id, std::move(lent));
  }
  interrogative_takeover->sync_plan_choices(context_clear_disabled,
                                            record.type == core::InterrogativeType::plan_handoff);
  pending_interrogative = std::move(record);
  return apply_prepared(*interrogative_takeover, *pending_interrogative);
}

void AppState::take_back_lent_editor(PromptInput editor) {
  // A question of the turn can come before the daemon's answer to the prompt that started it:
  // the editor it lent still holds the sent text, which is no draft of the user's.
  if (prompt_in_flight && !editor.is_empty() && editor.expanded_text() == *prompt_in_flight) {
    sent_prompt_draft = std::move(editor);
    return;
  }
  prompt_input = std::move(editor);
}

bool AppState::clear_interrogative_takeover(const core::InterrogativeId& id) {
  if (!pending_interrogative || pending_interrogative->id != id) return false;
  if (interrogative_takeover && interrogative_takeover->interrogative_id() != id) return false;
  pending_interrogative.reset();
  interrogative_response_pending.reset();
  interrogative_scroll = 0;
  text_selection.reset();
  if (queued_interrogatives.empty()) {
    if (interrogative_takeover) {
      take_back_lent_editor(std::move(*interrogative_takeover).into_lent_editor());
      interrogative_takeover.reset();
    }
    settle_parked_prompt_draft();
    return true;
  }
  pending_interrogative = std::move(queued_interrogatives.front());
  queued_interrogatives.pop_front();
  if (interrogative_takeover) {
    interrogative_takeover->reset_for(pending_interrogative->id);
  } else {
    PromptInput lent = std::exchange(prompt_input, PromptInput{});
    interrogative_takeover.emplace(pending_interrogative->id, std::move(lent));
  }
  interrogative_takeover->sync_plan_choices(context_clear_disabled,
                                            pending_interrogative->type == core::InterrogativeType::plan_handoff);
  apply_prepared(*interrogative_takeover, *pending_interrogative);
  if (pending_interrogative->type == core::InterrogativeType::permission) {
    interrogative_takeover->set_monitor_selection(monitor_selection(permission_monitor));
  }
  return true;
}

}  // namespace ow::cli::tui
