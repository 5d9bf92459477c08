// The Plugin Trust pane: whether unsigned local plugin packages may load, and the trusted
// publishers (plugin name, certificate issuer, signer identity) with the small form that adds
// and edits them. Its rows, keys and drawing; the checks are the plugin trust block's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/configurator/edit_sessions.hpp"
#include "cli/configurator/state.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::configurator {

std::vector<SettingsGroup> plugin_trust_settings_groups(const config::AuthoredConfig& layer, std::size_t cursor);
std::size_t plugin_trust_row_count(const config::AuthoredConfig& layer);
// The index of a "plugin_trust.trusted_publishers[<n>]" path; nothing for any other path.
std::optional<std::size_t> publisher_index_from_path(std::string_view path);

// Checks the trimmed form texts in order (name, issuer, identity, no second entry with the same
// three); `editing` is the entry the form replaces, which is not compared with itself.
std::expected<config::PluginPublisherTrustV1, std::string> validate_trusted_publisher(
    const config::AuthoredConfig& layer, std::optional<std::size_t> editing, std::string_view plugin_name,
    std::string_view issuer, std::string_view identity);

bool handle_trusted_publisher_form_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool handle_plugin_trust_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool trusted_publisher_form_text(ConfiguratorState& state, std::string_view text);

void render_plugin_trust_pane(const ConfiguratorState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                              const tui_theme::Theme& theme, std::optional<::ow::tui::Position>& cursor);

}  // namespace ow::cli::configurator
