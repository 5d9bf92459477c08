#include "cli/tui/render_loop/prompt_typeahead_steps.hpp"

#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/state/typeahead_candidates.hpp"
#include "config/tui.hpp"

namespace ow::cli::tui {

namespace {

using ::ow::tui::KeyCodeKind;
using ::ow::tui::KeyModifiers;

bool is_active(const AppState& state, TypeaheadKind kind) {
  return state.typeahead_picker_state && state.prompt_typeahead == kind;
}

std::optional<std::size_t> selected_row(const AppState& state) {
  return state.typeahead_picker_state ? state.typeahead_picker_state->palette.selected() : std::nullopt;
}

// In the theme picker the theme the highlight moved to is previewed.
void queue_theme_preview(AppState& state) {
  if (state.prompt_typeahead != TypeaheadKind::Theme) return;
  const auto* selected = state.selected_typeahead_candidate();
  const auto* theme = selected ? std::get_if<prompt_typeahead::types::ThemeCandidate>(&selected->v) : nullptr;
  if (theme) state.pending_theme_preview = theme->name;
}

bool move_selection(AppState& state, bool down) {
  const auto before = selected_row(state);
  if (down) {
    state.select_next_typeahead_candidate();
  } else {
    state.select_previous_typeahead_candidate();
  }
  if (selected_row(state) == before) return false;
  queue_theme_preview(state);
  return true;
}

}  // namespace

bool accept_active_prompt_typeahead(AppState& state) {
  if (!state.typeahead_picker_state) return false;
  const auto* selected = state.typeahead_picker_state->selected_candidate();
  if (!selected) return false;
  const bool keep_open = typeahead_accept_keeps_open(state, *selected);
  const std::string insertion = typeahead_insertion_text(state, *selected);
  const auto at = state.typeahead_picker_state->span;
  if (!state.prompt_input.replace_token_range(at.line, at.start, at.end, insertion, insertion)) return false;
  state.prompt_history.reset_navigation();
  if (keep_open) {
    state.recompute_prompt_typeahead();
  } else {
    state.dismiss_prompt_typeahead();
  }
  return true;
}

bool handle_prompt_typeahead_key(AppState& state, const config::TuiConfig& config, TypeaheadKind kind,
                                 const ::ow::tui::KeyEvent& key) {
  if (state.prompt_typeahead != kind) return false;
  const KeyCodeKind code = key.code.kind();
  if (code == KeyCodeKind::Esc) {
    bool changed = false;
    if (kind == TypeaheadKind::Theme) {
      // The theme from before the previews comes back, and no preview answer lands after it.
      changed = state.restore_theme_before_preview();
      state.pending_theme_preview.reset();
      ++state.theme_preview_generation;
    }
    changed = state.close_prompt_typeahead_by_user() || changed;
    // An argument picker's scratch goes with it, so the parked draft can come back.
    if (state.parked_prompt_draft && is_argument_typeahead(kind) && !state.prompt_input.is_empty()) {
      state.prompt_input.clear();
      changed = true;
    }
    return state.settle_parked_prompt_draft() || changed;
  }
  if (command_help::key_event_matches_command("submit-prompt", key, config.keyboard)) {
    if (!accept_active_prompt_typeahead(state)) return false;
    // The completed command line runs at once.
    if (kind == TypeaheadKind::Theme) state.resubmit_after_accept = true;
    return true;
  }
  const bool plain = (key.modifiers & (KeyModifiers::kCtrl | KeyModifiers::kAlt)) == 0;
  if (code == KeyCodeKind::Up || code == KeyCodeKind::Down) return move_selection(state, code == KeyCodeKind::Down);
  if (code == KeyCodeKind::Tab && plain) return accept_active_prompt_typeahead(state);
  if (code == KeyCodeKind::BackTab && kind == TypeaheadKind::Reference) {
    state.show_ignored_files_in_picker = !state.show_ignored_files_in_picker;
    state.reference_catalog_request_pending = true;
    state.recompute_prompt_typeahead();
    return true;
  }
  const bool previous_effort = command_help::key_event_matches_command("model-reasoning-previous", key, config.keyboard);
  if (previous_effort || command_help::key_event_matches_command("model-reasoning-next", key, config.keyboard)) {
    if (state.cycle_model_effort(!previous_effort)) return true;
  }
  if (code == KeyCodeKind::Backspace || (code == KeyCodeKind::Char && plain)) {
    const std::uint8_t result = state.edit_prompt_input(::ow::tui::Input::from(key));
    if (result != 0) return false;
    state.prompt_history.reset_navigation();
    state.recompute_prompt_typeahead();
    return true;
  }
  return false;
}

bool handle_prompt_typeahead_mouse(AppState& state, TypeaheadKind kind, TypeaheadMouseAction action, std::uint64_t index) {
  if (!is_active(state, kind)) return false;
  auto& open = *state.typeahead_picker_state;
  if (action == TypeaheadMouseAction::Click) {
    if (index >= open.candidates().size()) return false;
    const auto before = open.palette.selected();
    open.select_candidate(static_cast<std::size_t>(index));
    if (open.palette.selected() == before) return false;
    queue_theme_preview(state);
    return true;
  }
  if (action == TypeaheadMouseAction::WheelUp || action == TypeaheadMouseAction::WheelDown) {
    return move_selection(state, action == TypeaheadMouseAction::WheelDown);
  }
  return false;
}

bool handle_prompt_typeahead_select_next(AppState& state, TypeaheadKind kind) {
  if (!is_active(state, kind)) return false;
  return move_selection(state, true);
}

}  // namespace ow::cli::tui
