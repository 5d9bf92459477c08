// The TUI pane: the terminal interface's scalar settings of the `tui` block in five groups, what
// Enter or Space does to each row (a cycle, a flip or the inline editor of a text or number
// row), the editor's keys and the pane's drawing.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/configurator/edit_sessions.hpp"
#include "cli/configurator/state.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::configurator {

// Values come from the authored block, or the interface's defaults where it is absent.
std::vector<SettingsGroup> tui_settings_groups(const config::AuthoredConfig& layer, std::size_t cursor);
std::size_t tui_row_count();
// Cycles or flips the choice or toggle at a `tui.*` path, creating the block with its defaults
// first. Whether the path was one of them.
bool cycle_tui_setting(config::AuthoredConfig& layer, std::string_view path);
// Stores a text the TUI editor accepted (`validate_tui_text`): the command (empty unsets) or a number.
void apply_tui_text(config::TuiConfig& block, std::string_view path, std::string_view accepted);

bool handle_tui_editor_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool handle_tui_list_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool tui_text_input(ConfiguratorState& state, std::string_view text);
// A left press on a row of the list selects it and activates it as Enter would.
bool tui_row_press(ConfiguratorState& state, ::ow::tui::Rect pane, std::uint16_t column, std::uint16_t row);

void render_tui_pane(const ConfiguratorState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                     const tui_theme::Theme& theme, std::optional<::ow::tui::Position>& cursor);

}  // namespace ow::cli::configurator
