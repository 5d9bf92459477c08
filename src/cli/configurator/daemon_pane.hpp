// The Daemon pane: the daemon's scalar settings and the top-level blocks it reads (session
// facets, permissions, the autonomous matcher, notifications, shell) in thirteen groups. Its
// rows, what activating each row does to the layer, the text rules and writer of its text and
// number rows, the facet picker and the list editor of its three lists, and its drawing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/configurator/edit_sessions.hpp"
#include "cli/configurator/state.hpp"
#include "config/permissions_settings.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::configurator {

std::vector<SettingsGroup> daemon_settings_groups(const config::AuthoredConfig& layer, std::size_t cursor);
std::size_t daemon_row_count();

// The activation of a choice or toggle row by its path (cycles, flips, and the starting value
// a text row takes), creating the blocks it needs with their defaults. Reminder, Updates, TUI
// and Data paths go to their panes' rules. Whether the path was one it knows; unknown paths change nothing.
bool activate_settings_row(config::AuthoredConfig& layer, std::string_view path);
// What activating "Classifier model" proposes: the first authored model, the legacy mini or
// full default, or the first member of the mini or full tier group.
std::optional<std::string> suggested_classifier_model(const config::AuthoredConfig& layer);

bool is_session_facet_path(std::string_view path);
// The permissions block, created with both lists empty when absent.
config::PermissionSettingsConfig& ensure_permission_lists(config::AuthoredConfig& layer);
// Nothing when the trimmed text may be kept for the path, else the refusal.
std::optional<std::string> validate_daemon_text(const config::AuthoredConfig& layer, std::string_view path,
                                                std::string_view text);
// Stores a trimmed text (empty unsets); a number that does not parse leaves the setting as the
// path's rule says.
void apply_daemon_text_setting(config::AuthoredConfig& layer, std::string_view path, std::string_view text);
// The facet picker's options: "Default / unset", the names found sorted without repeats, then
// "Current ({})" for a configured name none of them is.
std::vector<OptionEntry> facet_picker_options(std::vector<std::string> names, std::string_view current);

bool daemon_editor_open(const ConfiguratorState& state);
bool handle_daemon_editor_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool handle_daemon_list_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool daemon_text_input(ConfiguratorState& state, std::string_view text);
// A left press on a row of the list selects it and activates it as Enter would.
bool daemon_row_press(ConfiguratorState& state, ::ow::tui::Rect pane, std::uint16_t column, std::uint16_t row);

void render_daemon_pane(const ConfiguratorState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                        const tui_theme::Theme& theme, std::optional<::ow::tui::Position>& cursor);

}  // namespace ow::cli::configurator
