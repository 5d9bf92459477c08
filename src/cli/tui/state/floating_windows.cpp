// The windows group of the state: opening one window closes the others' private state, and the
// help overlay remembers the one window it covers. Also the error dialog's record and the
// tool-phase records.
#include <algorithm>

#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

namespace {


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
  s.prompt_typeahead = TypeaheadKind::None;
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

void AppState::open_floating_window(FloatingWindow kind) {
  if (floating_window == FloatingWindow::JobsViewer && kind != FloatingWindow::JobsViewer) leave_subagent_views(*this);
  leave_for_window(*this);
  if (kind != FloatingWindow::LicenseViewer) {
    license_viewer_scroll = 0;
    license_viewer_selected = 0;
  }
  if (kind == FloatingWindow::HelpOverlay) {
    open_help_overlay();
    return;
  }
  // Opening the jobs viewer keeps only its selected job; any other window keeps nothing of it.
  jobs_viewer.reset_with_selection(kind == FloatingWindow::JobsViewer ? jobs_viewer.selected_handle : std::nullopt);
  if (kind != FloatingWindow::QuitConfirmation) quit_confirmation_choice.reset();
  if (kind != FloatingWindow::ErrorDialog) error_dialog.reset();
  if (kind != FloatingWindow::TodoViewer) reset_todo_viewer(*this);
  if (kind != FloatingWindow::RewindPicker) rewind_picker.reset();
  if (kind != FloatingWindow::RewindConfirmation) rewind_confirmation.reset();
  if (kind != FloatingWindow::Feedback) feedback_modal.reset();
  if (kind == FloatingWindow::RewindConfirmation || kind == FloatingWindow::QuitConfirmation || kind == FloatingWindow::ErrorDialog) help_footer_cycle_index = 0;
  floating_window = kind;
  navigation_active = false;
}

void AppState::open_feedback_modal() {
  ++feedback_catalog_generation;
  FeedbackModalState form;
  if (tui_log_path) form.refresh_artifacts(*tui_log_path);
  if (feedback_daemon_log_meta) form.prepend_daemon_log(*feedback_daemon_log_meta);
  if (!relayed_feedback_supported) form.mark_relay_unsupported();
  open_floating_window(FloatingWindow::Feedback);
  feedback_modal = std::move(form);
}

void AppState::open_help_overlay() {
  leave_for_window(*this);
  if (floating_window != FloatingWindow::HelpOverlay) {
    help_footer_cycle_index = 0;
    if (floating_window != FloatingWindow::None) window_under_help = floating_window;
    floating_window = FloatingWindow::HelpOverlay;
  }
  navigation_active = false;
}

FloatingWindow AppState::dismiss_help_overlay() {
  drag_selection.reset();
  if (floating_window != FloatingWindow::HelpOverlay) return FloatingWindow::None;
  floating_window = window_under_help;
  if (floating_window == FloatingWindow::None) navigation_active = false;
  window_under_help = FloatingWindow::None;
  settle_parked_prompt_draft();
  return FloatingWindow::HelpOverlay;
}

FloatingWindow AppState::dismiss_floating_window() {
  drag_selection.reset();
  prompt_typeahead = TypeaheadKind::None;
  reset_todo_viewer(*this);
  license_viewer_scroll = 0;
  license_viewer_selected = 0;
  navigation_active = false;
  const FloatingWindow was = floating_window;
  floating_window = FloatingWindow::None;
  if (was == FloatingWindow::JobsViewer) leave_subagent_views(*this);
  if (was == FloatingWindow::QuitConfirmation) quit_confirmation_choice.reset();
  if (was == FloatingWindow::ErrorDialog) error_dialog.reset();
  if (was == FloatingWindow::RewindPicker) rewind_picker.reset();
  if (was == FloatingWindow::RewindConfirmation) rewind_confirmation.reset();
  if (was == FloatingWindow::Feedback) feedback_modal.reset();
  if (was != FloatingWindow::None) settle_parked_prompt_draft();
  return was;
}

void AppState::dismiss_rewind_picker_if_open() {
  if (floating_window == FloatingWindow::RewindPicker) dismiss_floating_window();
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
