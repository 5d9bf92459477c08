// The small modal dialog: its model, centred geometry, drawing and keys, the quit confirmation
// and the error dialog built on it. Drawing is a pure function of the dialog value; the owner
// keeps the selected index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/tui/state/error_dialog.hpp"
#include "cli/tui/state/floating_window.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_kit/terminal.hpp"
#include "tui_kit/text.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

struct AppState;

struct DialogChoice {
  std::string label;
  std::string description;
  bool destructive = false;
};

struct DialogState {
  std::vector<::ow::tui::Line> body;
  std::string title;
  std::vector<DialogChoice> choices;
  std::uint64_t selected = 0;
};

enum class DialogKey : std::uint8_t { move_up, move_down, accept, select, cancel, ignore };
struct DialogKeyAction {
  DialogKey key = DialogKey::ignore;
  std::uint64_t index = 0;
  friend bool operator==(const DialogKeyAction&, const DialogKeyAction&) = default;
};

DialogKeyAction dialog_key_action(const ::ow::tui::KeyEvent& key, std::uint64_t choice_count, std::uint64_t current);

// Shrunk by one cell on every side, twice: the border and one cell of padding.
::ow::tui::Rect popup_inner_area(::ow::tui::Rect area);
::ow::tui::Rect centered_dialog_area(::ow::tui::Rect area, std::uint16_t inner_width, std::uint16_t content_height,
                                     std::uint16_t minimum_width, std::uint16_t maximum_width);
// The rectangle the dialog takes in `area` (empty when the area is under 3 × 3).
::ow::tui::Rect dialog_area(const DialogState& dialog, ::ow::tui::Rect area);
// Draws the dialog; the rectangle drawn, empty when nothing was.
::ow::tui::Rect render_dialog(const DialogState& dialog, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                              const tui_theme::Theme& theme, tui_theme::ThemeToken border);

namespace quit_confirmation {
// 0 quit, 1 quit and stop asking, 2 cancel (also Esc), 3 selection moved, 4 nothing.
std::uint8_t handle_key(std::uint64_t& selected, const ::ow::tui::KeyEvent& key);
DialogState dialog(std::uint64_t selected, const tui_theme::Theme& theme);
}  // namespace quit_confirmation

// The sessions picker's guard before it deletes a session and its saved history.
namespace delete_session_confirmation {
DialogState dialog(std::uint64_t selected);
}  // namespace delete_session_confirmation

// 0 first choice, 1 second choice or cancel, 2 selection moved, 3 nothing.
std::uint8_t confirm_two_choice_key(std::uint64_t& selected, const ::ow::tui::KeyEvent& key);

namespace error_dialog {
// True when the key closes the dialog (Enter, 1, Esc).
bool handle_key(const ::ow::tui::KeyEvent& key);
DialogState dialog(const ErrorDialogState& error, const tui_theme::Theme& theme);
}  // namespace error_dialog

::ow::tui::Rect render_error_dialog(const ErrorDialogState& error, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                                    const tui_theme::Theme& theme);

// The screen's window drawer for the quit confirmation and the error dialog: drawn over
// the whole frame when their state exists; the dialog's rectangle, none when nothing was drawn.
std::optional<::ow::tui::Rect> draw_dialog_window(FloatingWindow kind, ::ow::tui::Rect frame, ::ow::tui::Buffer& buffer,
                                                  const AppState& state, const tui_theme::Theme& theme);

// The screen's overlay slot: the quit confirmation or the error dialog, when one is open, over
// the whole area.
void draw_dialog_overlays(const AppState& state, ::ow::tui::Frame& frame, ::ow::tui::Rect area);

}  // namespace ow::cli::tui
