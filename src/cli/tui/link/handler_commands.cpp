// The answers of the slash commands' requests: most end in a flash; a failed /clear, /title or
// /compact puts its line back; a failed switch hands its line to the switch completion.
#include <fmt/format.h>

#include "cli/tui/link/external_event_handler.hpp"
#include "cli/tui/reducer/reducer.hpp"
#include "cli/tui/reducer/snapshots.hpp"
#include "cli/tui/slash_commands/table/switch_completion.hpp"
#include "cli/tui/state/card_pushes.hpp"

namespace ow::cli::tui {

namespace {

using E = TuiExternalEvent;

// A goal card with the heading and text, carrying the origin labels.
void push_goal_notice(AppState& state, std::string heading, std::string text) {
  push_goal_card(state, std::move(heading), std::nullopt, std::move(text));
  state.cards.set_meta(state.cards.size() - 1, origin_meta(state));
}

ExternalEventOutcome flash(AppState& state, std::string text, FlashLevel level, rt::Instant now) {
  state.status_flash = Flash::lasting(std::move(text), level, now);
  return ExternalEventOutcome::redraw_if(true);
}

std::string_view target_label(SwitchTarget target) {
  switch (target) {
    case SwitchTarget::Model: return "Model";
    case SwitchTarget::Facet: return "Facet";
    case SwitchTarget::Permission: return "Permission";
  }
  return "Model";
}

std::string model_option_note(const core::ModelOptionMutation& change, const std::optional<std::string>& previous) {
  const std::string was = previous.value_or("unset");
  std::string detail;
  std::string_view verb;
  if (const auto* set = std::get_if<core::ModelOptionMutation::Set>(&change.v)) {
    verb = "set";
    detail = fmt::format("  {} = {} (was: {})", set->key.as_str(), slash_commands::format_option_value(set->value), was);
  } else if (const auto* removed = std::get_if<core::ModelOptionMutation::Remove>(&change.v)) {
    verb = "removed";
    detail = fmt::format("  {} {} (was: {})", removed->key.as_str(), verb, was);
  } else {
    verb = "inherited";
    detail = fmt::format("  {} {} (was: {})", std::get<core::ModelOptionMutation::Inherit>(change.v).key.as_str(), verb,
                         was);
  }
  return fmt::format("Model option {}\n{}", verb, detail);
}

void emit_title(AppState& state, const RenderSinkContext& sinks) {
  const bool animate = sinks.terminal_title_enabled && state.terminal_titles_enabled;
  (void)sinks.title.emit_escape(state.session_title.text(animate));
}

}  // namespace

ExternalEventOutcome handle_context_cleared(ExternalEventContext& context, E::ContextCleared event) {
  AppState& state = context.state;
  if (!event.result || !*event.result) {
    state.prompt_input.replace_with("/clear");
    const std::string error = event.result ? std::string("empty history") : event.result.error();
    return flash(state, "Context clear failed: " + error, FlashLevel::error, context.clock.now);
  }
  invalidate_history_refresh(context.refresh);
  state.history_revision.reset();
  (void)apply_history_snapshot(state, **event.result);
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_switch_completed(ExternalEventContext& context, const E::SwitchCompleted& event) {
  AppState& state = context.state;
  const auto* failed = std::get_if<SwitchOutcome::Failed>(&event.outcome.v);
  if (std::holds_alternative<SwitchOutcome::NothingChanged>(event.outcome.v)) {
    flash(state, "Nothing changed", FlashLevel::info, context.clock.now);
  } else if (failed) {
    flash(state, fmt::format("{} switch failed: {}", target_label(event.target), failed->message), FlashLevel::error,
          context.clock.now);
  }
  slash_commands::handle_slash_switch_completion(state, event.request_id, failed != nullptr);
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_model_option_result(ExternalEventContext& context, const E::ModelOptionResult& event) {
  if (event.error) {
    return flash(context.state, "Model request option failed: " + *event.error, FlashLevel::error, context.clock.now);
  }
  push_runtime_note(context.state, NoteKind::notice, model_option_note(event.change, event.previous));
  request_state_refresh(context, RefreshReason::background);
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_lsp_status_loaded(ExternalEventContext& context, const E::LspStatusLoaded& event) {
  AppState& state = context.state;
  if (!event.result) {
    push_runtime_note(state, NoteKind::failure, "Language server status failed: " + event.result.error());
    return ExternalEventOutcome::redraw_if(true);
  }
  state.card_anchored_items.push_back(
      CardAnchoredItem::lsp_status_record(state.card_count(), state.status_entry_sequence++, *event.result));
  ++state.cards_revision;
  ++state.view_revision;
  return ExternalEventOutcome::redraw_if(true);
}

ExternalEventOutcome handle_title_updated(ExternalEventContext& context, const E::TitleUpdated& event) {
  AppState& state = context.state;
  const rt::Instant now = context.clock.now;
  if (!event.result) {
    state.prompt_input.replace_with("/title " + event.requested);
    flash(state, "Title update failed: " + event.result.error(), FlashLevel::error, now);
    (void)state.session_title.apply_transition(WindowTitleTransition{WindowTitleTransition::Failed{0}});
    emit_title(state, context.sinks);
    return ExternalEventOutcome::redraw_if(true);
  }
  const core::SessionTitleResponse& answer = *event.result;
  const bool requested_blank = base::trim_unicode_whitespace(event.requested).empty();
  const bool live = answer.title_applied.value_or(!base::trim_unicode_whitespace(answer.title).empty());
  state.session_title.observe_live_title(answer.title, live);
  context.sinks.reporter.report_title(answer.title);
  state.prompt_input.clear();
  state.prompt_history.reset_navigation();
  emit_title(state, context.sinks);
  // A title the daemon does not apply (a fallback it only keeps) is not the session's title: the
  // sidebar says there is none, and so does the notice.
  std::string notice = answer.overridden  ? "Title set to " + answer.title
                       : !requested_blank ? "Title is " + answer.title
                       : live             ? "Cleared override \u2014 using " + answer.title
                                          : std::string("Cleared override \u2014 no session title");
  if (state.title_notices) {
    flash(state, std::move(notice), FlashLevel::success, now);
  } else {
    state.status_flash.reset();
  }
  return ExternalEventOutcome::redraw_if(true);
}

bool handle_compaction_start(AppState& state, const std::string& original_input,
                             const std::expected<core::CompactAccepted, std::string>& result, rt::Instant now) {
  if (result) {
    state.compaction_in_progress = true;
    state.compaction_id = result->compaction_id;
    return true;
  }
  state.prompt_input.replace_with(original_input);
  flash(state, "Compaction failed to start: " + result.error(), FlashLevel::error, now);
  return true;
}

// What a finished rewind names: the picker's label, "message {}", or the rewound prompt's first
// line (48 characters at most).
std::string rewind_target_text(const AppState& state, const E::RewindCompleted& event) {
  if (event.target_label) return *event.target_label;
  if (const auto* index = std::get_if<std::uint64_t>(&event.target)) return fmt::format("message {}", *index);
  std::string excerpt;
  const core::PromptId& id = std::get<core::PromptId>(event.target);
  if (const auto found = state.cards.find(id.uuid())) {
    if (const auto* prompt = state.cards[*found].get_if<entry::UserPrompt>()) {
      std::string_view line = prompt->text;
      if (const std::size_t end = line.find('\n'); end != std::string_view::npos) {
        line = line.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
      }
      line = base::trim_unicode_whitespace(line);
      std::size_t chars = 0, cut = line.size();
      for (std::size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
        if (chars == 48) {
          cut = i;
          break;
        }
        ++chars;
      }
      excerpt = std::string(line.substr(0, cut));
      if (cut < line.size()) excerpt += "...";
    }
  }
  return fmt::format("prompt \"{}\"", excerpt);
}

namespace {

template <class T>
ExternalEventOutcome command_arm(ExternalEventContext& context, T& e) {
  AppState& state = context.state;
  const rt::Instant now = context.clock.now;
  if constexpr (std::is_same_v<T, E::ContextCleared>) {
    return handle_context_cleared(context, std::move(e));
  } else if constexpr (std::is_same_v<T, E::SwitchCompleted>) {
    return handle_switch_completed(context, e);
  } else if constexpr (std::is_same_v<T, E::ModelOptionResult>) {
    return handle_model_option_result(context, e);
  } else if constexpr (std::is_same_v<T, E::LspStatusLoaded>) {
    return handle_lsp_status_loaded(context, e);
  } else if constexpr (std::is_same_v<T, E::TitleUpdated>) {
    return handle_title_updated(context, e);
  } else if constexpr (std::is_same_v<T, E::CompactionStarted>) {
    return ExternalEventOutcome::redraw_if(handle_compaction_start(state, e.command_text, e.result, now));
  } else if constexpr (std::is_same_v<T, E::VersionLoaded>) {
    if (e.is_error) return flash(state, "Version check failed: " + e.text, FlashLevel::error, now);
    return flash(state, e.text, FlashLevel::success, now);
  } else if constexpr (std::is_same_v<T, E::PluginsLoaded>) {
    if (!e.result) return flash(state, "Plugin status fetch failed: " + e.result.error(), FlashLevel::error, now);
    state.plugin_status = std::move(*e.result);
    state.open_floating_window(FloatingWindow::PluginsViewer);
    return ExternalEventOutcome::redraw_if(true);
  } else if constexpr (std::is_same_v<T, E::FacetCatalogLoaded>) {
    // The picker offers what the daemon can switch to: the files found at attach may miss a
    // plugin's facets or a facet written since.
    // An earlier fetch answering after a later one would bring back a list the daemon has left.
    if (e.fetch != state.facet_catalog_fetches) return ExternalEventOutcome{};
    if (e.facets.empty() || e.facets == state.available_facets) return ExternalEventOutcome{};
    state.available_facets = std::move(e.facets);
    ++state.typeahead_source_revision;
    return ExternalEventOutcome::redraw_if(true);
  } else if constexpr (std::is_same_v<T, E::AdventurousHandoffToggled>) {
    if (!e.result) {
      return flash(state, "Adventurous handoff toggle failed: " + e.result.error(), FlashLevel::error, now);
    }
    return flash(state, *e.result ? "Adventurous auto-handoff enabled" : "Adventurous auto-handoff disabled",
                 FlashLevel::success, now);
  } else if constexpr (std::is_same_v<T, E::SessionStarToggled>) {
    if (!e.result) return flash(state, "Session star toggle failed: " + e.result.error(), FlashLevel::error, now);
    state.session_starred = *e.result;
    return flash(state, *e.result ? "session starred" : "session unstarred", FlashLevel::success, now);
  } else if constexpr (std::is_same_v<T, E::ReloadQueued>) {
    state.status_flash = reload_queued_flash(now);
    return ExternalEventOutcome::redraw_if(true);
  } else if constexpr (std::is_same_v<T, E::ReloadCompleted>) {
    if (!e.result) return flash(state, "Daemon reload failed: " + e.result.error(), FlashLevel::error, now);
    state.status_flash = reload_completed_flash(*e.result, now);
    request_state_refresh(context, RefreshReason::background);   // the reload's own flash stays
    return ExternalEventOutcome::redraw_if(true);
  } else if constexpr (std::is_same_v<T, E::GoalPaused>) {
    if (!e.result) return flash(state, "Goal not paused: " + e.result.error(), FlashLevel::warning, now);
    const core::CurrentGoal& goal = e.result->goal;
    // An answer about another goal that is no newer than the one shown is stale.
    if (state.current_goal && state.current_goal->id != goal.id && !(state.current_goal->updated_at < goal.updated_at)) {
      return ExternalEventOutcome{};
    }
    record_goal_transition(state, core::make_goal_transition(core::GoalTransitionKnown::paused), goal);
    return ExternalEventOutcome::redraw_if(true);
  } else if constexpr (std::is_same_v<T, E::GoalResumed>) {
    return handle_goal_resumed(context, std::move(e));
  } else if constexpr (std::is_same_v<T, E::GoalResumeQueued>) {
    push_goal_notice(state, "Goal resume queued:", "resume applies when the running turn reaches its next safe point");
    state.pending_goal_resume = AppState::PendingGoalResume{e.answer.goal_id, e.answer.lifecycle};
    return ExternalEventOutcome::redraw_if(true);
  } else if constexpr (std::is_same_v<T, E::SessionExported>) {
    if (e.is_error) {
      push_local_message(state, entry::SystemEvent{NoteKind::failure, "Session export failed: " + e.text},
                         origin_meta(state), std::nullopt);
    } else {
      push_local_message(state, entry::SessionExported{e.text, e.text}, origin_meta(state), std::nullopt);
    }
    return ExternalEventOutcome::redraw_if(true);
  } else if constexpr (std::is_same_v<T, E::CompactionCancelled>) {
    if (!e.error) return flash(state, "Compaction cancellation requested", FlashLevel::success, now);
    // The compaction goes on: it is still the one Esc can cancel.
    if (!state.compaction_in_progress) {
      state.compaction_in_progress = true;
      state.compaction_id = e.compaction_id;
    }
    return flash(state, "Compaction cancellation failed: " + *e.error, FlashLevel::error, now);
  } else if constexpr (std::is_same_v<T, E::RewindCompleted>) {
    if (!e.result) return flash(state, "Rewind failed: " + e.result.error(), FlashLevel::error, now);
    return flash(state,
                 fmt::format("Rewind accepted to {} ({} domains)", rewind_target_text(state, e), e.result->domains_applied.size()),
                 FlashLevel::success, now);
  } else if constexpr (std::is_same_v<T, E::TodoDeleted>) {
    // The todo list comes back with the refresh either way (a quiet one, which leaves this
    // flash standing); the selection follows it there.
    request_state_refresh(context, RefreshReason::background);
    if (e.refused_for_dependents) {
      std::string numbers;
      for (const std::uint64_t id : e.dependents) numbers += fmt::format("{}#{}", numbers.empty() ? "" : ", ", id);
      return flash(state, fmt::format("Delete failed: Todo has dependents: {}", numbers), FlashLevel::error, now);
    }
    if (e.error) return flash(state, "Delete failed: " + *e.error, FlashLevel::error, now);
    // Gone at once, the selection moved to its neighbour; the refresh brings the daemon's list.
    std::vector<core::TodoSnapshot> rest = state.todos;
    std::erase_if(rest, [&](const core::TodoSnapshot& t) { return t.id == e.id; });
    state.set_todos(std::move(rest));
    return flash(state, fmt::format("Deleted todo #{}", e.id), FlashLevel::success, now);
  } else {
    static_assert(sizeof(T) == 0, "an event without its arm");
  }
}

}  // namespace

#define OW_COMMAND_ARM(T) \
  ExternalEventOutcome handle_command_event(ExternalEventContext& context, E::T& event) { return command_arm(context, event); }
OW_COMMAND_EVENTS(OW_COMMAND_ARM)
#undef OW_COMMAND_ARM

ExternalEventOutcome handle_goal_resumed(ExternalEventContext& context, E::GoalResumed event) {
  AppState& state = context.state;
  state.dismiss_rewind_picker_if_open();
  mark_turn_started(state, event.accepted.prompt_id, context.clock.now);
  push_goal_notice(state, "Goal resumed:", std::move(event.summary));
  state.pending_goal_resume =
      AppState::PendingGoalResume{std::move(event.goal_id), core::make_goal_lifecycle(core::GoalLifecycleKnown::active)};
  if (!(state.preserve_viewport_on_prompt_accept && state.viewport.conversation_scroll_offset != 0)) {
    state.viewport.conversation_scroll_offset = 0;
    state.viewport.new_messages_below = false;
  }
  return ExternalEventOutcome::redraw_if(true);
}

}  // namespace ow::cli::tui
