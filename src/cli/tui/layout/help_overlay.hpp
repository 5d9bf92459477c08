// The help overlay: for one key scope at a time, the commands that apply there with their key
// labels, a title and a description. Compact one-line form in a small window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cli/tui/command_help/catalog.hpp"
#include "config/tui_keyboard.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

struct AppState;

// The catalog entries whose scopes hold `scope`, in catalog order; empty past the last scope.
std::span<const command_help::TuiCommandAction* const> help_scope_commands(std::uint8_t scope);
// The first command shown in a list `rows` high: 0 while all fit, else the window that ends on
// the selection when the selection is below the first page.
std::size_t help_list_offset(std::size_t count, std::size_t rows, std::size_t selected);

// Draws over the window rectangle (already cleared) and stores the selection clamped to the
// scope's last command.
void render_help_overlay(::ow::tui::Rect window, ::ow::tui::Buffer& buffer, AppState& state,
                         const tui_theme::Theme& theme, const config::TuiKeyboardConfig& keyboard);

}  // namespace ow::cli::tui
