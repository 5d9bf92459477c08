// The feedback form's drawing: introduction, message editor, screenshot line, diagnostics list,
// send button with its status line, and the discard dialog over it all. It records the form's
// mouse areas in the state each frame and says where the terminal cursor belongs.
#pragma once

#include <optional>

#include "config/tui_keyboard.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

struct AppState;
struct FeedbackModalState;

// Draws nothing without a feedback form. The host has cleared `window`.
void render_feedback_modal(::ow::tui::Rect window, ::ow::tui::Buffer& buffer, AppState& state,
                           const tui_theme::Theme& theme, const config::TuiKeyboardConfig& keyboard);
// The diagnostics list's line count with every row wrapped for a text width of `width`.
std::size_t artifact_rows_line_count(const FeedbackModalState& form, std::uint16_t width);
// The terminal cursor in the message editor, when the editor has the focus and the cursor row
// is among the visible ones.
std::optional<::ow::tui::Position> feedback_cursor_position(const AppState& state);

}  // namespace ow::cli::tui
