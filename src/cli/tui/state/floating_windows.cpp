// The windows group of the state: opening one window closes the others' private state, and the
// help overlay remembers the one window it covers. Also the error dialog's record and the
// tool-phase records.
#include <algorithm>

#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::uint8_t kTodoViewerWindow = 0, kJobsViewerWindow = 1, kHelpWindow = 2, kLicenseViewerWindow = 9;

void reset_todo_viewer(AppState& s) {
  s.todo_viewer_selected.reset();
  s.todo_viewer_scroll.reset();
  s.todo_viewer_cursor = 0;
  s.todo_viewer_page = 1;
  s.todo_detail_scroll = 0;
  s.todo_delete_pending.reset();
  s.todo_delete_choice = 1;
}

void leave_for_window(AppState& s) {
  s.drag_selection.reset();
  s.prompt_typeahead = kNoTypeahead;
  s.esc_rewind_deadline.reset();
  s.compaction_cancel_deadline.reset();
}

}  // namespace

ErrorDialogState ErrorDialogState::make(std::string title, std::string message,
                                        std::vector<std::pair<std::string, std::string>> details) {
  return ErrorDialogState{std::move(title), std::move(message), std::move(details)};
}

namespace {

// Leaving the jobs viewer ends the navigation of every sub-agent conversation.
void leave_subagent_views(AppState& state) {
  for (auto& [handle, view] : state.subagent_views) {
    view.clear_focus();
    view.new_content = false;
  }
}

}  // namespace

void AppState::open_floating_window(std::uint8_t kind) {
  if (floating_window == kJobsViewerWindow && kind != kJobsViewerWindow) leave_subagent_views(*this);
  leave_for_window(*this);
  if (kind != kLicenseViewerWindow) {
    license_viewer_scroll = 0;
    license_viewer_selected = 0;
  }
  if (kind == kHelpWindow) {
    open_help_overlay();
    return;
  }
  // Opening the jobs viewer keeps only its selected job; any other window keeps nothing of it.
  jobs_viewer.reset_with_selection(kind == kJobsViewerWindow ? jobs_viewer.selected_handle : std::nullopt);
  if (kind != kQuitConfirmationWindow) quit_confirmation_choice.reset();
  if (kind != kErrorDialogWindow) error_dialog.reset();
  if (kind != kTodoViewerWindow) reset_todo_viewer(*this);
  if (kind != kRewindPickerWindow) rewind_picker.reset();
  if (kind != kRewindConfirmationWindow) rewind_confirmation.reset();
  if (kind == 3 || kind == kQuitConfirmationWindow || kind == kErrorDialogWindow) help_footer_cycle_index = 0;
  floating_window = kind;
  navigation_active = false;
}

void AppState::open_help_overlay() {
  leave_for_window(*this);
  if (floating_window != kHelpWindow) {
    help_footer_cycle_index = 0;
    if (floating_window != kNoFloatingWindow) window_under_help = floating_window;
    floating_window = kHelpWindow;
  }
  navigation_active = false;
}

std::uint8_t AppState::dismiss_help_overlay() {
  drag_selection.reset();
  if (floating_window != kHelpWindow) return kNoFloatingWindow;
  floating_window = window_under_help;
  if (floating_window == kNoFloatingWindow) navigation_active = false;
  window_under_help = kNoFloatingWindow;
  settle_parked_prompt_draft();
  return kHelpWindow;
}

std::uint8_t AppState::dismiss_floating_window() {
  drag_selection.reset();
  prompt_typeahead = kNoTypeahead;
  reset_todo_viewer(*this);
  license_viewer_scroll = 0;
  license_viewer_selected = 0;
  navigation_active = false;
  const std::uint8_t was = floating_window;
  floating_window = kNoFloatingWindow;
  if (was == kJobsViewerWindow) leave_subagent_views(*this);
  if (was == kQuitConfirmationWindow) quit_confirmation_choice.reset();
  if (was == kErrorDialogWindow) error_dialog.reset();
  if (was == kRewindPickerWindow) rewind_picker.reset();
  if (was == kRewindConfirmationWindow) rewind_confirmation.reset();
  if (was != kNoFloatingWindow) settle_parked_prompt_draft();
  return was;
}

void AppState::dismiss_rewind_picker_if_open() {
  if (floating_window == kRewindPickerWindow) dismiss_floating_window();
}

void AppState::record_tool_phase(std::string_view tool_call_id, std::uint8_t phase, std::uint64_t value,
                                 rt::Instant now) {
  const auto it = std::ranges::find(tool_phases, tool_call_id, &ToolPhaseRecord::tool_call_id);
  if (it != tool_phases.end()) {
    it->phase = phase;
    it->value = value;
    return;
  }
  tool_phases.push_back(ToolPhaseRecord{std::string(tool_call_id), phase, value, now});
}

}  // namespace ow::cli::tui

namespace ow::cli::tui {

void AppState::apply_theme(tui_theme::Theme applied, std::string name) {
  theme_before_preview.reset();
  theme = std::move(applied);
  theme_name = std::move(name);
  ++theme_revision;
}

void AppState::apply_theme_preview(tui_theme::Theme previewed) {
  if (!theme_before_preview) theme_before_preview = theme;
  theme = std::move(previewed);
  ++theme_revision;
}

bool AppState::restore_theme_before_preview() {
  if (!theme_before_preview) return false;
  theme = std::move(*theme_before_preview);
  theme_before_preview.reset();
  ++theme_revision;
  return true;
}

}  // namespace ow::cli::tui
