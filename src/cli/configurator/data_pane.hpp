// The Data pane: automatic crash reporting and trace export (the `telemetry` block: protocol,
// collector endpoint, headers, service name). Its rows, the cursor, what Enter does to each
// row, the staged editors it opens, and its drawing as a grouped list beside the details.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/configurator/edit_sessions.hpp"
#include "cli/configurator/state.hpp"
#include "config/global_blocks.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::configurator {

// Trace export to a collector on this machine: OTLP over HTTP at port 4318, no headers.
config::TelemetryConfig default_telemetry_block();
std::vector<SettingsGroup> data_settings_groups(const config::AuthoredConfig& layer, std::size_t cursor);
std::size_t data_row_count(const config::AuthoredConfig& layer);

// Nothing when the text may be kept for the path, else the refusal.
std::optional<std::string> validate_data_text(std::string_view path, std::string_view text,
                                              config::TelemetryProtocol protocol);
void apply_data_text(config::TelemetryConfig& block, std::string_view path, std::string_view text);

// The switch rows by path: crash reporting cycles unset → off → on → unset, trace export adds
// the default block or removes the block, the protocol toggles. Whether the path was one of them.
bool activate_data_setting(config::AuthoredConfig& layer, std::string_view path);
// Enter or Space on a row: a toggle or choice changes the layer, a text row opens the text
// editor, the headers row the key/value editor. Whether it did anything.
bool activate_data_row(ConfiguratorState& state);
// The Data pane's open editor takes the key first; false when none is open or it did not use it.
bool handle_data_editor_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
// The list's own keys with no editor open: Up, Down, Enter and Space.
bool handle_data_list_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool data_text_input(ConfiguratorState& state, std::string_view text);
// A left press in the pane rectangle: on a row of the list it selects that row and changes it
// as Enter would. Whether it hit a row.
bool data_row_press(ConfiguratorState& state, ::ow::tui::Rect pane, std::uint16_t column, std::uint16_t row);

// Draws the pane into `area` (the pane rectangle of the window); the cursor of a focused input
// goes to `cursor`.
void render_data_pane(const ConfiguratorState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                      const tui_theme::Theme& theme, std::optional<::ow::tui::Position>& cursor);

}  // namespace ow::cli::configurator
