#include "cli/configurator/plugin_trust_pane.hpp"

#include <algorithm>
#include <charconv>

#include "base/text_space.hpp"
#include "base/try.hpp"
#include "cli/configurator/settings_pane.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "cli/configurator/window.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "config/global_blocks.hpp"
#include "tui_kit/widgets/block.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using tk::KeyCodeKind;
using tui_theme::Theme;
using tui_theme::ThemeToken;

constexpr std::string_view kUnsignedPath = "plugin_trust.allow_unsigned_local";
constexpr std::string_view kPublisherPrefix = "plugin_trust.trusted_publishers[";
constexpr std::uint16_t kTrustListWidth = 46;
constexpr std::uint16_t kTrustDetailMinWidth = 40;

struct TrustField {
  std::string_view label;
  std::string_view placeholder;
};
constexpr TrustField kTrustFields[3] = {
    {"Plugin name", "acme-tools"},
    {"Issuer (https URL)", "https://issuer.example.com"},
    {"Signer identity", "release@example.com"},
};

bool trust_active(const ConfiguratorState& state) { return state.selected_pane() == PaneKind::plugin_trust; }

std::vector<SettingsRow> trust_rows(const config::AuthoredConfig& layer) {
  std::vector<SettingsRow> rows;
  const auto& block = layer.plugin_trust;
  rows.push_back(make_settings_row(std::string(kUnsignedPath), "Allow unsigned local packages",
                                   !block ? "off (default)" : (block->allow_unsigned_local ? "on" : "off"),
                                   SettingsRowKind::toggle));
  if (block)
    for (std::size_t i = 0; i < block->trusted_publishers.size(); ++i) {
      const auto& entry = block->trusted_publishers[i];
      rows.push_back(make_settings_row(std::string(kPublisherPrefix) + std::to_string(i) + "]", entry.plugin_name.as_str(),
                                       entry.identity + " @ " + entry.issuer, SettingsRowKind::text));
    }
  return rows;
}

void open_publisher_form(ConfiguratorState& state, std::optional<std::size_t> editing, std::string name,
                         std::string issuer, std::string identity) {
  ConfiguratorState::TrustedPublisherForm form;
  form.editing = editing;
  form.inputs[0] = SingleLineInput(std::move(name));
  form.inputs[1] = SingleLineInput(std::move(issuer));
  form.inputs[2] = SingleLineInput(std::move(identity));
  state.publisher_form = std::move(form);
}

bool open_publisher_edit(ConfiguratorState& state, std::size_t index) {
  const auto& block = state.draft.authored.plugin_trust;
  if (state.publisher_form || !block || index >= block->trusted_publishers.size()) return false;
  const auto& entry = block->trusted_publishers[index];
  open_publisher_form(state, index, entry.plugin_name.as_str(), entry.issuer, entry.identity);
  return true;
}

void save_publisher_form(ConfiguratorState& state) {
  ConfiguratorState::TrustedPublisherForm& form = *state.publisher_form;
  auto checked = validate_trusted_publisher(state.draft.authored, form.editing, form.inputs[0].text(),
                                            form.inputs[1].text(), form.inputs[2].text());
  if (!checked) {
    form.error = checked.error();
    set_status_message(state, "Trusted publisher entry is invalid", StatusKind::warning);
    return;
  }
  config::PluginTrustConfig& block =
      state.draft.authored.plugin_trust ? *state.draft.authored.plugin_trust : state.draft.authored.plugin_trust.emplace();
  const std::string name = checked->plugin_name.as_str();
  if (form.editing && *form.editing < block.trusted_publishers.size())
    block.trusted_publishers[*form.editing] = std::move(*checked);
  else
    block.trusted_publishers.push_back(std::move(*checked));
  state.publisher_form.reset();
  state.draft.mark_edited();
  set_status_message(state, "Saved trusted publisher " + name, StatusKind::success);
}

bool activate_plugin_trust_row(ConfiguratorState& state) {
  const std::vector<SettingsRow> rows = trust_rows(state.draft.authored);
  const SettingsRow& row = rows[std::min(state.plugin_trust_cursor, rows.size() - 1)];
  if (row.path == kUnsignedPath) {
    const bool on = row.value.starts_with("off");
    auto& block = state.draft.authored.plugin_trust;
    (block ? *block : block.emplace()).allow_unsigned_local = on;
    state.draft.mark_edited();
    return true;
  }
  if (auto index = publisher_index_from_path(row.path)) return open_publisher_edit(state, *index);
  return false;
}

}  // namespace

std::vector<SettingsGroup> plugin_trust_settings_groups(const config::AuthoredConfig& layer, std::size_t cursor) {
  std::vector<SettingsGroup> groups = {SettingsGroup{trust_rows(layer), "Plugin Trust"}};
  mark_selected_row(groups, true, cursor);
  return groups;
}

std::size_t plugin_trust_row_count(const config::AuthoredConfig& layer) {
  return 1 + (layer.plugin_trust ? layer.plugin_trust->trusted_publishers.size() : 0);
}

std::optional<std::size_t> publisher_index_from_path(std::string_view path) {
  if (!path.starts_with(kPublisherPrefix) || !path.ends_with("]")) return std::nullopt;
  const std::string_view digits = path.substr(kPublisherPrefix.size(), path.size() - kPublisherPrefix.size() - 1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::size_t index = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  return index;
}

std::expected<config::PluginPublisherTrustV1, std::string> validate_trusted_publisher(
    const config::AuthoredConfig& layer, std::optional<std::size_t> editing, std::string_view plugin_name,
    std::string_view issuer_text, std::string_view identity_text) {
  auto name = core::PluginNameV1::make(base::trim_ascii(plugin_name, base::kLineSpace));
  if (!name)
    return std::unexpected(std::string("plugin name must be lowercase letters, digits, and hyphens, starting with a letter"));
  const std::string issuer(base::trim_ascii(issuer_text, base::kLineSpace));
  OW_TRY(config::validate_trust_issuer(issuer));
  const std::string identity(base::trim_ascii(identity_text, base::kLineSpace));
  if (!config::validate_trust_identity(identity))
    return std::unexpected("identity must be a nonempty string of at most " + std::to_string(config::kMaxTrustIdentityBytes) +
                           " bytes without control characters");
  if (layer.plugin_trust) {
    const std::string canonical = config::canonical_issuer(issuer).value_or(issuer);
    const auto& entries = layer.plugin_trust->trusted_publishers;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (editing && *editing == i) continue;
      if (entries[i].plugin_name == *name && config::canonical_issuer(entries[i].issuer).value_or(entries[i].issuer) == canonical &&
          entries[i].identity == identity)
        return std::unexpected(std::string("an entry with this plugin name, issuer, and identity already exists"));
    }
  }
  return config::PluginPublisherTrustV1{std::move(*name), issuer, identity};
}

bool handle_trusted_publisher_form_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (!trust_active(state) || !state.publisher_form) return false;
  ConfiguratorState::TrustedPublisherForm& form = *state.publisher_form;
  if (key_matches_default(key, "dialog-close") || key.code.kind() == KeyCodeKind::Esc) {
    state.publisher_form.reset();
    return true;
  }
  if (key_matches_default(key, "dialog-accept") || key.code.kind() == KeyCodeKind::Enter) {
    if (form.focus >= 2)
      save_publisher_form(state);
    else
      ++form.focus;
    return true;
  }
  switch (key.code.kind()) {
    case KeyCodeKind::Down:
    case KeyCodeKind::Tab: form.focus = static_cast<std::uint8_t>((form.focus + 1) % 3); return true;
    case KeyCodeKind::Up:
    case KeyCodeKind::BackTab: form.focus = static_cast<std::uint8_t>((form.focus + 2) % 3); return true;
    default: return form.inputs[std::min<std::uint8_t>(form.focus, 2)].handle_key(key);
  }
}

bool handle_plugin_trust_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (!trust_active(state) || state.publisher_form || !state.pane_focus) return false;
  config::AuthoredConfig& layer = state.draft.authored;
  const std::size_t count = plugin_trust_row_count(layer);
  state.plugin_trust_cursor = std::min(state.plugin_trust_cursor, count - 1);
  if (key_matches_default(key, "plugin-trust-entry-add")) {
    open_publisher_form(state, std::nullopt, {}, {}, {});
    return true;
  }
  const std::vector<SettingsRow> rows = trust_rows(layer);
  const auto index = publisher_index_from_path(rows[state.plugin_trust_cursor].path);
  if (key_matches_default(key, "plugin-trust-entry-edit")) return index && open_publisher_edit(state, *index);
  if (key_matches_default(key, "plugin-trust-entry-delete")) {
    if (!index || !layer.plugin_trust || *index >= layer.plugin_trust->trusted_publishers.size()) return false;
    auto& entries = layer.plugin_trust->trusted_publishers;
    const std::string name = entries[*index].plugin_name.as_str();
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*index));
    state.plugin_trust_cursor = std::min(state.plugin_trust_cursor, plugin_trust_row_count(layer) - 1);
    state.draft.mark_edited();
    set_status_message(state, "Removed trusted publisher " + name, StatusKind::success);
    return true;
  }
  return settings_list_key(state, state.plugin_trust_cursor, count, key, activate_plugin_trust_row);
}

bool trusted_publisher_form_text(ConfiguratorState& state, std::string_view text) {
  if (!trust_active(state) || !state.publisher_form) return false;
  auto& form = *state.publisher_form;
  return form.inputs[std::min<std::uint8_t>(form.focus, 2)].insert_text(text);
}

void render_plugin_trust_pane(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                              std::optional<tk::Position>& cursor) {
  const auto columns =
      render_pane_frame("Plugin\u00a0Trust", {{{"Enter", "Space"}, "Change"}, {{"N"}, "Add"}, {{"X"}, "Delete"}},
                        state.pane_focus, true, kTrustListWidth, kTrustDetailMinWidth, area, buffer, theme);
  if (!columns) return;
  const auto [list, detail] = *columns;
  const std::vector<SettingsGroup> groups = plugin_trust_settings_groups(state.draft.authored, state.plugin_trust_cursor);
  if (list.width > 0) render_settings_list(groups, "Trust Settings", list, buffer, theme);
  if (detail.width == 0) return;
  if (!state.publisher_form) {
    const std::vector<SettingsRow>& rows = groups.front().rows;
    render_row_details(&rows[std::min(state.plugin_trust_cursor, rows.size() - 1)], detail, buffer, theme);
    return;
  }
  const auto& form = *state.publisher_form;
  const tk::Style accent = theme.to_style(ThemeToken::accent);
  const tk::Style body = theme.to_style(ThemeToken::body);
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  std::vector<tk::Line> lines;
  lines.push_back(line_of({{form.editing ? "Edit Trusted Publisher " + std::to_string(*form.editing)
                                         : std::string("Add Trusted Publisher"),
                            accent}}));
  lines.emplace_back();
  for (std::size_t k = 0; k < 3; ++k) {
    const bool focused = form.focus == k;
    lines.push_back(line_of({{std::string(kTrustFields[k].label), focused ? accent : body}}));
    const std::string& value = form.inputs[k].text();
    lines.push_back(value.empty() ? line_of({{"  " + std::string(kTrustFields[k].placeholder), muted}})
                                  : line_of({{"  " + tui_text::sanitize(value), body}}));
    lines.emplace_back();
  }
  if (form.error) lines.push_back(line_of({{"! " + tui_text::sanitize(*form.error), theme.to_style(ThemeToken::warning)}}));
  lines.push_back(line_of({{"Tab next field \u00b7 Enter on last field saves \u00b7 Esc cancels", muted}}));
  tk::Paragraph paragraph;
  paragraph.text.lines = std::move(lines);
  paragraph.style = body;
  paragraph.render(detail, buffer);
  const std::size_t k = std::min<std::uint8_t>(form.focus, 2);
  if (3 * k + 3 < detail.height) {
    const SingleLineInput& input = form.inputs[k];
    const std::size_t c = input.text().empty() ? 0 : std::min(input.input.cursor(), char_count(input.text()));
    cursor = tk::Position{static_cast<std::uint16_t>(detail.x + 2 + c), static_cast<std::uint16_t>(detail.y + 3 * k + 3)};
  }
}

}  // namespace ow::cli::configurator
