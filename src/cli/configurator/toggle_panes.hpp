// The two panes that hold only switches: Reminders (one row per built-in system reminder, kept
// as the `daemon.system_reminders.disabled` list) and Updates (the `updates` block's automatic
// check and channel). Their rows, cursors, what Enter or Space does to a row, the mouse press
// on a row, and their drawing as a grouped list beside the details.
#pragma once

#include <cstdint>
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

// "System reminders": every built-in reminder sorted by label in byte order, with the path
// "system_reminders.<identifier>" and the value "enabled" or "disabled".
std::vector<SettingsGroup> reminder_settings_groups(const config::AuthoredConfig& layer, std::size_t cursor);
// The reminder identifier of a row path (the whole path when it lacks the prefix).
std::string_view reminder_id_of_path(std::string_view path);
// Flips a catalogue identifier in the disabled list (kept sorted, without duplicates); an
// identifier outside the catalogue changes nothing. Whether the layer changed.
bool toggle_reminder(config::AuthoredConfig& layer, std::string_view id);

std::vector<SettingsGroup> updates_settings_groups(const config::AuthoredConfig& layer, std::size_t cursor);
// Cycles the setting at an `updates.*` path: unset → off → on → unset for the check, unset →
// latest → stable → unset for the channel; an absent block is created first. Whether it did.
bool cycle_updates_setting(config::AuthoredConfig& layer, std::string_view path);

// The list's keys of the selected switch pane (Up, Down, Enter and Space); false on another pane.
bool handle_toggle_pane_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
// A left press on a row of the selected switch pane selects it and changes it as Enter would.
bool toggle_pane_row_press(ConfiguratorState& state, ::ow::tui::Rect pane, std::uint16_t column, std::uint16_t row);

void render_reminders_pane(const ConfiguratorState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                           const tui_theme::Theme& theme);
void render_updates_pane(const ConfiguratorState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                         const tui_theme::Theme& theme);

}  // namespace ow::cli::configurator
