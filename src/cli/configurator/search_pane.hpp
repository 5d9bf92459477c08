// The Web Search pane: one row per hosted search provider of `integrations.search.providers`
// (brave, tavily, exa, kagi, parallel, you), the provider form that switches one on or off and
// sets its key, the form's keys, and the pane's drawing.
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

struct SearchProviderInfo {
  std::string_view id;
  std::string_view label;
  std::string_view default_key;
};
// In their display order.
const std::vector<SearchProviderInfo>& search_providers();

// The provider's entry, created (with its default key reference, switched off) when absent.
config::SearchApiKeyProviderConfig& search_provider_entry(config::AuthoredConfig& layer, std::string_view id);
// The enabled flag and key text, or off with the default key reference without an entry.
std::pair<bool, std::string> search_provider_current(const config::AuthoredConfig& layer, std::string_view id);

std::vector<SettingsGroup> search_settings_groups(const config::AuthoredConfig& layer, std::size_t cursor);

// The list's keys (Up, Down, Enter, Space) and the form's; false on another pane or an unused key.
bool handle_search_pane_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool handle_search_provider_form_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool search_form_text_input(ConfiguratorState& state, std::string_view text);

void render_web_search_pane(const ConfiguratorState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                            const tui_theme::Theme& theme, std::optional<::ow::tui::Position>& cursor);

}  // namespace ow::cli::configurator
