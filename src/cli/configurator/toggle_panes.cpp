#include "cli/configurator/toggle_panes.hpp"

#include <algorithm>
#include <string>

#include "cli/configurator/settings_pane.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "cli/configurator/window.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "config/daemon.hpp"
#include "config/reminder_catalog.hpp"
#include "config/global_blocks.hpp"
#include "tui_kit/widgets/block.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using tk::KeyCodeKind;
using tui_theme::Theme;
using tui_theme::ThemeToken;

constexpr std::string_view kReminderPrefix = "system_reminders.";
constexpr std::string_view kCheckPath = "updates.automatic_check";
constexpr std::string_view kChannelPath = "updates.channel";
constexpr std::uint16_t kSwitchListWidth = 42;

std::vector<SettingsRow> reminder_rows(const config::AuthoredConfig& layer) {
  const std::vector<std::string> none;
  const std::vector<std::string>& disabled = layer.daemon ? layer.daemon->system_reminders.disabled : none;
  std::vector<const config::SystemReminderDefinition*> sorted;
  for (const auto& d : config::system_reminder_definitions()) sorted.push_back(&d);
  std::ranges::sort(sorted, {}, &config::SystemReminderDefinition::display_name);
  std::vector<SettingsRow> rows;
  for (const auto* d : sorted) {
    const bool off = !d->default_enabled || std::ranges::find(disabled, d->slug) != disabled.end();
    rows.push_back(make_settings_row(std::string(kReminderPrefix) + std::string(d->slug), std::string(d->display_name),
                                     off ? "disabled" : "enabled", SettingsRowKind::toggle));
  }
  return rows;
}

std::string channel_text(config::UpdateChannel channel) {
  return channel == config::UpdateChannel::stable ? "stable" : "latest";
}

std::vector<SettingsRow> updates_rows(const config::AuthoredConfig& layer) {
  // Read in place: a copied optional enum trips gcc 12's maybe-uninitialized warning.
  std::string check = "on (default)";
  std::string channel = "latest (default)";
  if (layer.updates && layer.updates->automatic_check) check = *layer.updates->automatic_check ? "on" : "off";
  if (layer.updates && layer.updates->channel) channel = channel_text(*layer.updates->channel);
  return {make_settings_row(std::string(kCheckPath), "Automatic update check", std::move(check), SettingsRowKind::toggle),
          make_settings_row(std::string(kChannelPath), "Update channel", std::move(channel), SettingsRowKind::choice)};
}

bool is_toggle_pane(PaneKind pane) { return pane == PaneKind::reminders || pane == PaneKind::updates; }

std::size_t& cursor_of(ConfiguratorState& state) {
  return state.selected_pane() == PaneKind::reminders ? state.reminders_cursor : state.updates_cursor;
}

std::vector<SettingsRow> rows_of(const ConfiguratorState& state) {
  return state.selected_pane() == PaneKind::reminders ? reminder_rows(state.draft.authored)
                                                      : updates_rows(state.draft.authored);
}

bool activate_row(ConfiguratorState& state) {
  const std::vector<SettingsRow> rows = rows_of(state);
  if (rows.empty()) return false;
  const SettingsRow& row = rows[std::min(cursor_of(state), rows.size() - 1)];
  const bool changed = state.selected_pane() == PaneKind::reminders
                           ? toggle_reminder(state.draft.authored, reminder_id_of_path(row.path))
                           : cycle_updates_setting(state.draft.authored, row.path);
  if (changed) state.draft.mark_edited();
  return changed;
}

tk::Rect list_column(tk::Rect pane) { return settings_list_column(pane, kSwitchListWidth); }

// The frame, the list column and what is left for the details.
tk::Rect draw_frame(const ConfiguratorState& state, std::string_view title, const std::vector<SettingsGroup>& groups,
                    std::string_view list_title, tk::Rect area, tk::Buffer& buffer, const Theme& theme) {
  return render_settings_pane_frame(title, "Change", state.pane_focus, groups, list_title, kSwitchListWidth, area, buffer,
                                    theme);
}

}  // namespace

std::vector<SettingsGroup> reminder_settings_groups(const config::AuthoredConfig& layer, std::size_t cursor) {
  std::vector<SettingsGroup> groups = {SettingsGroup{reminder_rows(layer), "System reminders"}};
  mark_selected_row(groups, true, cursor);
  return groups;
}

std::string_view reminder_id_of_path(std::string_view path) {
  return path.starts_with(kReminderPrefix) ? path.substr(kReminderPrefix.size()) : path;
}

bool toggle_reminder(config::AuthoredConfig& layer, std::string_view id) {
  if (!config::system_reminder_definition(id)) return false;
  std::vector<std::string>& disabled = (layer.daemon ? *layer.daemon : layer.daemon.emplace()).system_reminders.disabled;
  if (const auto at = std::ranges::find(disabled, id); at != disabled.end())
    std::erase(disabled, std::string(id));
  else
    disabled.emplace_back(id);
  std::ranges::sort(disabled);
  const auto [first, last] = std::ranges::unique(disabled);
  disabled.erase(first, last);
  return true;
}

std::vector<SettingsGroup> updates_settings_groups(const config::AuthoredConfig& layer, std::size_t cursor) {
  std::vector<SettingsGroup> groups = {SettingsGroup{updates_rows(layer), "Updates"}};
  mark_selected_row(groups, true, cursor);
  return groups;
}

bool cycle_updates_setting(config::AuthoredConfig& layer, std::string_view path) {
  if (path != kCheckPath && path != kChannelPath) return false;
  config::UpdatesConfig& block = layer.updates ? *layer.updates : layer.updates.emplace();
  if (path == kCheckPath) {
    std::optional<bool>& check = block.automatic_check;
    if (!check)
      check = false;
    else if (!*check)
      check = true;
    else
      check.reset();
  } else {
    auto& channel = block.channel;
    if (!channel)
      channel = config::UpdateChannel::latest;
    else if (*channel == config::UpdateChannel::latest)
      channel = config::UpdateChannel::stable;
    else
      channel.reset();
  }
  return true;
}

bool handle_toggle_pane_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (!is_toggle_pane(state.selected_pane())) return false;
  const std::size_t count = rows_of(state).size();
  std::size_t& cursor = cursor_of(state);
  return settings_list_key(state, cursor, count, key, activate_row);
}

bool toggle_pane_row_press(ConfiguratorState& state, tk::Rect pane, std::uint16_t column, std::uint16_t row) {
  if (!is_toggle_pane(state.selected_pane())) return false;
  const tk::Rect list = list_column(pane);
  if (list.width < 3 || list.height < 3) return false;
  const tk::Rect rows{static_cast<std::uint16_t>(list.x + 1), static_cast<std::uint16_t>(list.y + 1),
                      static_cast<std::uint16_t>(list.width - 2), static_cast<std::uint16_t>(list.height - 2)};
  if (!rows.contains(tk::Position{column, row})) return false;
  // Line 0 is the group's title; the rows follow, scrolled as the list draws them.
  const std::size_t count = rows_of(state).size();
  std::size_t& cursor = cursor_of(state);
  const std::uint16_t offset = tui::scroll_offset_for_selection(cursor + 1, list.height);
  const std::size_t line = offset + static_cast<std::size_t>(row - rows.y);
  if (line == 0 || line > count) return false;
  cursor = line - 1;
  state.pane_focus = true;
  state.save_note.reset();
  activate_row(state);
  return true;
}

void render_reminders_pane(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme) {
  if (area.width == 0 || area.height == 0) return;
  const std::vector<SettingsGroup> groups = reminder_settings_groups(state.draft.authored, state.reminders_cursor);
  const tk::Rect detail = draw_frame(state, "Reminders", groups, "System reminders", area, buffer, theme);
  if (detail.width == 0) return;
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style body = theme.to_style(ThemeToken::body);
  std::vector<tk::Line> lines;
  if (const SettingsRow* row = selected_settings_row(groups)) {
    const std::string_view id = reminder_id_of_path(row->path);
    const std::string status = row->value == "enabled" ? "Enabled" : row->value == "disabled" ? "Disabled" : row->value;
    lines.push_back(line_of({{row->label, with(theme.to_style(ThemeToken::selected), tk::Modifier::kBold)}}));
    lines.emplace_back();
    lines.push_back(line_of({{"Status: ", muted}, {status, body}}));
    if (const auto* d = config::system_reminder_definition(id)) {
      lines.emplace_back();
      lines.push_back(line_of({{std::string(d->description), body}}));
    }
    lines.emplace_back();
    lines.push_back(line_of({{"Identifier: ", muted}, {tui_text::sanitize(id), body}}));
    lines.emplace_back();
    lines.push_back(line_of({{"Use Change to enable or disable this reminder.", muted}}));
  } else {
    lines.push_back(line_of({{"No system reminders available.", muted}}));
  }
  render_detail_lines(std::move(lines), "Reminder Details", detail, buffer, theme);
}

void render_updates_pane(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme) {
  if (area.width == 0 || area.height == 0) return;
  const std::vector<SettingsGroup> groups = updates_settings_groups(state.draft.authored, state.updates_cursor);
  const tk::Rect detail = draw_frame(state, "Updates", groups, "Updates Settings", area, buffer, theme);
  if (detail.width == 0) return;
  render_row_details(selected_settings_row(groups), detail, buffer, theme);
}

}  // namespace ow::cli::configurator
