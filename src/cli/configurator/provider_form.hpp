// The provider edit form of the Providers pane: the protocol, authentication and cache-strategy
// vocabularies it offers, how its rows follow the Protocol and Auth choices, its keys and its
// drawing, and the keep that writes the changed rows into the provider's entry (switching a
// provider off also clears what named its models and may offer the prune review).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/configurator/state.hpp"
#include "config/provider.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::configurator {

inline constexpr std::string_view kKeyPlaceholder = "${ENV_VAR} or literal key";

std::string_view provider_field_label(ProviderField field);

// Protocol choices by the schema's names: three for a custom provider, else nineteen starting
// with "Default / unset".
std::vector<OptionEntry> protocol_choices(bool custom);
// "Default / unset", then the authentications the protocol works with.
std::vector<OptionEntry> auth_choices(std::string_view protocol);
std::vector<OptionEntry> cache_strategy_choices();
std::string_view cache_strategy_label(std::string_view value);

// Trimmed; an empty text is no protocol. "unknown provider protocol {}" otherwise.
std::expected<std::optional<config::ProviderProtocol>, std::string> parse_protocol(std::string_view text);
// Trimmed; an empty text is unset. Accepts the key formats, no_auth and the two device logins.
std::expected<std::optional<std::string>, std::string> parse_auth_format(std::string_view text);

std::string protocol_url_help(std::string_view protocol);
std::string protocol_url_placeholder(std::string_view protocol);

// Opens the form of the selected provider; false when none is selected or a dialog is open.
bool open_provider_form(ConfiguratorState& state);
bool provider_form_changed(const ProviderForm& form);
// The first field with that identifier.
const ProviderFormField* provider_form_field(const ProviderForm& form, ProviderField field);
// A choice made in a field's picker: the value, then the rows that follow from it (Cache Strategy
// or Prompt Cache Key by protocol, the Key row by authentication, the removed Key's text kept).
void apply_provider_choice(ProviderForm& form, ProviderField field, std::string value,
                           const config::AuthoredProviderInstance* entry);
// Writes the form's changes into its provider. A changed Protocol or Auth that does not parse
// puts the form back as it was and answers false. Every way a form is kept ends here.
bool keep_provider_form(ConfiguratorState& state, ProviderForm form);

// The form's keys (and its option picker's and Headers edit's) while it is open; it takes them all.
bool handle_provider_form_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool provider_form_text_input(ConfiguratorState& state, std::string_view text);

void render_provider_form(const ConfiguratorState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                          const tui_theme::Theme& theme, std::optional<::ow::tui::Position>& cursor);
void render_provider_option_picker(const ConfiguratorState::ProviderOptionPicker& picker, ::ow::tui::Rect area,
                                   ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme);

}  // namespace ow::cli::configurator
