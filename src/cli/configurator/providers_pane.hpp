// The Providers pane: the providers of the edited layer grouped by kind with the details of the
// selected one, and its operations: a new provider from its kind's template (picked by label or
// identifier, then named), renaming, and deleting with the clean-up of what named only it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/configurator/panes/provider_rows.hpp"
#include "cli/configurator/prune_review.hpp"
#include "cli/configurator/state.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::configurator {

// The kinds whose lower-case label or identifier holds the query (any case), in label order.
std::vector<std::size_t> matching_provider_kinds(std::string_view query);
// The kind's identifier and its entry: a preset's `kind` and login, or a custom kind's protocol.
std::pair<std::string, config::AuthoredProviderInstance> new_provider_template(std::size_t kind);
// The template's name, else the first "{name}-{n}" from 2 on the layer does not have.
std::string default_provider_name(const config::AuthoredConfig& layer, std::size_t kind);
// Adds the template under the trimmed name at the end; the refusal text otherwise.
std::optional<std::string> add_provider(config::AuthoredConfig& layer, std::size_t kind, std::string_view name);

// The model names that leave with provider `name`: its own model keys, the wire identifiers of
// its resolved models no other provider's preset lists, and its preset's model names that its
// own keys name and no other provider's preset lists.
std::set<std::string> provider_leaving_names(const config::AuthoredConfig& layer, const config::EffectiveConfig& effective,
                                             std::string_view name);
// The group members that would point at nothing once the provider leaves; changes nothing.
std::vector<PruneEntry> provider_prune_offer(const config::AuthoredConfig& layer, const config::EffectiveConfig& effective,
                                             std::string_view name);
// Switching a provider off: the legacy defaults and reserved tier groups naming its leaving
// models go; its model overrides stay.
void clear_provider_references(config::AuthoredConfig& layer, const config::EffectiveConfig& effective,
                               std::string_view name);
// Removes the provider and what named only it: its model overrides, stale disabled overrides,
// legacy defaults, reserved tier groups and the classifier model in the leaving names.
// Whether the provider existed.
bool delete_provider(config::AuthoredConfig& layer, const config::EffectiveConfig& effective, std::string_view name);

// The name of the provider at the selection, counted over the rows the pane shows.
std::optional<std::string> selected_provider_name(const ConfiguratorState& state);

bool providers_dialog_open(const ConfiguratorState& state);
// The dialogs' keys (picker, name dialogs, delete confirmation) while one is open.
bool handle_providers_dialog_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
// The list's keys: Up, Down, and the new, delete and rename commands.
bool handle_providers_list_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool providers_text_input(ConfiguratorState& state, std::string_view text);
// A left press in the pane (its rectangle `pane`): a provider's line or the list's scrollbar
// selects that provider. Nothing while a dialog or the form is open.
bool providers_row_press(ConfiguratorState& state, ::ow::tui::Rect pane, std::uint16_t column, std::uint16_t row);
// A wheel step (-1 up, +1 down): the open picker's choice, the form's focus, else the selection.
bool providers_scroll(ConfiguratorState& state, int delta);

void render_providers_pane(const ConfiguratorState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                           const tui_theme::Theme& theme, std::optional<::ow::tui::Position>& cursor);

}  // namespace ow::cli::configurator
