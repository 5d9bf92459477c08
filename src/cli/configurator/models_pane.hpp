// The Models pane: every model the edited layer makes available, grouped by provider, with the
// selected model's details, and its actions: the enable switch, deleting a custom model (with the
// prune review of the group members it leaves behind), and the model dialog that adds a custom
// model or edits a listed one. While the dialog is open it takes the pane's inside.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/configurator/model_entries.hpp"
#include "cli/configurator/state.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::configurator {

inline constexpr std::uint16_t kModelListWidth = 40;

struct ModelRow {
  std::string label;
  std::size_t entry = 0;
  bool selected = false;
};
struct ModelProviderGroup {
  std::string provider;
  std::vector<ModelRow> rows;
};
// The entries grouped by provider in order of first appearance; `selected` marks its row.
std::vector<ModelProviderGroup> model_groups_of(const std::vector<ModelEntry>& entries, std::optional<std::size_t> selected);
// The selectable entry indexes in display order.
std::vector<std::size_t> model_rows(const std::vector<ModelProviderGroup>& groups);
// The stored selection when it names a row, else the last row; none without rows.
std::optional<std::size_t> resolve_model_selection(const ConfiguratorState& state, const std::vector<ModelEntry>& entries);
std::optional<ModelEntry> selected_model(const ConfiguratorState& state);

// Whether a configuration path belongs to the models pane's diagnostics.
bool is_model_related_key(std::string_view path);

// The dialog's providers whose lower-case name holds the lower-case filter, in order, and the one
// at the provider cursor.
std::vector<std::string> filtered_dialog_providers(const ModelDialog& dialog);
std::optional<std::string> selected_dialog_provider(const ModelDialog& dialog);
// The probed identifiers of a provider; empty while it has listed none.
std::vector<std::string> probed_model_ids(const ConfiguratorState& state, std::string_view provider);
bool any_provider_accepts_custom_models(const config::AuthoredConfig& layer);

bool open_add_model_dialog(ConfiguratorState& state);
bool open_edit_model_dialog(ConfiguratorState& state);
bool save_model_form(ConfiguratorState& state);
bool revert_model_form(ConfiguratorState& state);
bool cancel_model_dialog(ConfiguratorState& state);
bool toggle_selected_model(ConfiguratorState& state);
bool open_delete_model_confirmation(ConfiguratorState& state);
// Deletes the model and opens the prune offer for the group members it leaves behind.
void confirm_delete_model(ConfiguratorState& state, const std::string& name);

// True while the model dialog or the pane's overlay is open.
bool models_dialog_open(const ConfiguratorState& state);
// The keys of those dialogs while one is open (each takes every key).
bool handle_models_dialog_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
// The list's keys: Up, Down and the model commands.
bool handle_models_list_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool models_text_input(ConfiguratorState& state, std::string_view text);
// A press on a row of the list selects its model.
bool models_row_press(ConfiguratorState& state, ::ow::tui::Rect pane, std::uint16_t column, std::uint16_t row);

void render_models_pane(const ConfiguratorState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                        const tui_theme::Theme& theme, std::optional<::ow::tui::Position>& cursor);

}  // namespace ow::cli::configurator
