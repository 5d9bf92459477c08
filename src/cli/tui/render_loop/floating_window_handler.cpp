#include "cli/tui/render_loop/floating_window_handler.hpp"

#include <algorithm>

#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/layout/help_overlay.hpp"
#include "cli/tui/popups/license_viewer.hpp"
#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

namespace {

using ::ow::tui::KeyCodeKind;

constexpr std::uint16_t kDocumentScrollStep = 3;

void scroll_license_document(AppState& s, bool up) {
  const std::uint32_t scroll = s.license_viewer_scroll;
  s.license_viewer_scroll = static_cast<std::uint16_t>(
      up ? scroll - std::min<std::uint32_t>(scroll, kDocumentScrollStep) : std::min<std::uint32_t>(scroll + kDocumentScrollStep, 65535));
}

void select_license_document(AppState& s, std::size_t index) {
  s.license_viewer_selected = static_cast<std::uint16_t>(std::min<std::size_t>(index, kLastLicenseDocument));
  s.license_viewer_scroll = 0;
}

}  // namespace

std::size_t help_content_line_count(const AppState& state) { return help_scope_commands(state.help.scope).size(); }

bool handle_help_key(AppState& state, const ::ow::tui::KeyEvent& key, const config::TuiKeyboardConfig& keyboard) {
  switch (key.code.kind()) {
    case KeyCodeKind::Up: state.help.select_previous_scope(); return true;
    case KeyCodeKind::Down: state.help.select_next_scope(); return true;
    case KeyCodeKind::PageUp:
      if (help_content_line_count(state) == 0) {
        state.help.selected = 0;
      } else {
        state.help.page_up();
      }
      return true;
    case KeyCodeKind::PageDown: state.help.page_down(help_content_line_count(state)); return true;
    case KeyCodeKind::Esc: state.dismiss_help_overlay(); return true;
    default: break;
  }
  // The footer names the close chord; a rebound one closes too.
  if (command_help::key_event_matches_command("help-close", key, keyboard)) {
    state.dismiss_help_overlay();
    return true;
  }
  return false;
}

bool handle_license_viewer_key(AppState& state, const ::ow::tui::KeyEvent& key,
                               const config::TuiKeyboardConfig& keyboard) {
  const std::size_t current = selected_license_document(state);
  switch (key.code.kind()) {
    case KeyCodeKind::Up: select_license_document(state, current == 0 ? 0 : current - 1); return true;
    case KeyCodeKind::Down: select_license_document(state, current + 1); return true;
    case KeyCodeKind::PageUp: scroll_license_document(state, true); return true;
    case KeyCodeKind::PageDown: scroll_license_document(state, false); return true;
    case KeyCodeKind::Esc: state.dismiss_floating_window(); return true;
    default: break;
  }
  if (command_help::key_event_matches_command("license-close", key, keyboard)) {
    state.dismiss_floating_window();
    return true;
  }
  return false;
}

bool handle_license_viewer_mouse(AppState& state, const MouseActionInput& mouse) {
  const bool on_title = mouse.target.kind == HitTargetKind::LicenseDocument;
  if (mouse.kind == MouseKind::LeftRelease && on_title) {
    select_license_document(state, mouse.target.first);
    return true;
  }
  if ((mouse.kind == MouseKind::WheelUp || mouse.kind == MouseKind::WheelDown) && !on_title) {
    scroll_license_document(state, mouse.kind == MouseKind::WheelUp);
    return true;
  }
  return false;
}

}  // namespace ow::cli::tui
