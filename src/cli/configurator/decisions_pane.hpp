// The Decisions pane: the decision backends of `integrations.decisions` and the Active Backend
// that serves decision_agent. Its rows, the presets a new backend starts from (picker and name
// dialog), the backend form with its save rules, deletion with the Active Backend rule, their
// keys and their drawing.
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

struct DecisionPreset {
  std::string label;
  std::string default_name;
  std::string type;
  std::optional<std::string> key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
};
// Sorted by label ignoring case: "Custom System One host", "Neuralwatt", "TypeSafe".
const std::vector<DecisionPreset>& decision_presets();
// The positions (into `decision_presets`) whose label contains the query, ignoring case.
std::vector<std::size_t> preset_picker_matches(std::string_view query);
// The first visible row of a picker of `count` matches (at most 8 shown) with `selected` chosen.
std::size_t preset_picker_offset(std::size_t count, std::size_t selected);
std::string default_backend_name(const config::AuthoredConfig& layer, const DecisionPreset& preset);

std::optional<std::string> trimmed_active_backend(const std::optional<std::string>& active);
std::vector<SettingsGroup> decision_backend_groups(const config::AuthoredConfig& layer, std::size_t cursor);
std::string decision_backend_detail(const config::DecisionBackendConfig& backend);

// Nothing, or the refusal ("decision backend name cannot be empty", "... already exists").
std::optional<std::string> create_decision_backend(config::AuthoredConfig& layer, const DecisionPreset& preset,
                                                   std::string_view name);
// Removes the backend (and the emptied blocks); the status text, naming a new Active Backend.
std::string delete_decision_backend(config::AuthoredConfig& layer, const std::string& name);
// The first failing check of a `systemone` backend, in the loader's order.
std::optional<std::string> validate_systemone_backend(std::string_view name, std::string_view key,
                                                      std::string_view model, std::string_view base_url);

bool handle_decisions_dialog_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool handle_decisions_pane_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool decisions_text_input(ConfiguratorState& state, std::string_view text);
bool decisions_overlay_open(const ConfiguratorState& state);

void render_decisions_pane(const ConfiguratorState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                           const tui_theme::Theme& theme, std::optional<::ow::tui::Position>& cursor);

}  // namespace ow::cli::configurator
