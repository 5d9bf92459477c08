#include "cli/configurator/data_pane.hpp"

#include <algorithm>

#include "base/text_space.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "cli/configurator/settings_pane.hpp"
#include "cli/configurator/window.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "cli/tui/popups/dialog.hpp"
#include "config/error.hpp"
#include "tui_kit/widgets/block.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using tk::KeyCodeKind;
using tui_theme::Theme;
using tui_theme::ThemeToken;

constexpr std::string_view kCrashPath = "data.automatic_crash_reporting";
constexpr std::string_view kTelemetryPath = "telemetry.enabled";
constexpr std::string_view kProtocolPath = "telemetry.protocol";
constexpr std::string_view kEndpointPath = "telemetry.endpoint";
constexpr std::string_view kHeadersPath = "telemetry.headers";
constexpr std::string_view kServiceNamePath = "telemetry.service_name";
constexpr std::uint16_t kListWidth = 42;

std::string protocol_text(config::TelemetryProtocol protocol) {
  return protocol == config::TelemetryProtocol::grpc ? "grpc" : "http/protobuf";
}

std::string headers_text(std::size_t count) {
  if (count == 0) return "none";
  if (count == 1) return "1 header";
  return std::to_string(count) + " headers";
}

std::vector<SettingsRow> data_rows(const config::AuthoredConfig& layer) {
  std::vector<SettingsRow> rows;
  const std::optional<bool> crash = layer.data ? layer.data->automatic_crash_reporting : std::nullopt;
  rows.push_back(make_settings_row(std::string(kCrashPath), "Automatic crash reporting",
                                   crash ? (*crash ? "on" : "off") : "on (default)", SettingsRowKind::toggle));
  rows.push_back(make_settings_row(std::string(kTelemetryPath), "Telemetry trace export", layer.telemetry ? "on" : "off",
                                   SettingsRowKind::toggle));
  if (const auto& t = layer.telemetry) {
    rows.push_back(make_settings_row(std::string(kProtocolPath), "OTLP protocol", protocol_text(t->protocol),
                                     SettingsRowKind::choice));
    rows.push_back(make_settings_row(std::string(kEndpointPath), "Collector endpoint", t->endpoint, SettingsRowKind::text));
    rows.push_back(make_settings_row(std::string(kHeadersPath), "Headers", headers_text(t->headers.size()),
                                     SettingsRowKind::map));
    rows.push_back(make_settings_row(std::string(kServiceNamePath), "Service name", t->service_name.value_or("<unset>"),
                                     SettingsRowKind::text));
  }
  return rows;
}

void refresh_after_edit(ConfiguratorState& state) {
  state.draft.mark_edited();
  const std::size_t count = data_row_count(state.draft.authored);
  state.data_cursor = count == 0 ? 0 : std::min(state.data_cursor, count - 1);
}

const SettingsRow* row_at(const std::vector<SettingsRow>& rows, std::size_t index) {
  return index < rows.size() ? &rows[index] : nullptr;
}

bool handle_text_editor_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  InlineValueEdit& editor = *state.data_text_editor;
  switch (inline_edit_key(editor, key)) {
    case InlineEditAction::handled: return true;
    case InlineEditAction::unused: return false;
    case InlineEditAction::rollback:
      state.data_text_editor.reset();
      set_status_message(state, "Rolled back data edit.", StatusKind::info);
      return true;
    case InlineEditAction::commit: break;
  }
  if (!editor.input.changed()) {
    state.data_text_editor.reset();
    set_status_message(state, "No data changes to keep.", StatusKind::info);
    return true;
  }
  const std::string text(base::trim_ascii(editor.input.text(), base::kLineSpace));
  auto& telemetry = state.draft.authored.telemetry;
  const config::TelemetryProtocol protocol = telemetry ? telemetry->protocol : config::TelemetryProtocol::http_protobuf;
  if (auto refusal = validate_data_text(editor.path, text, protocol)) {
    // The editor stays exactly as it was, so the text can be corrected.
    set_status_message(state, tui_text::sanitize(*refusal), StatusKind::error);
    return true;
  }
  const std::string path = editor.path;
  state.data_text_editor.reset();
  if (telemetry) apply_data_text(*telemetry, path, text);
  refresh_after_edit(state);
  set_status_message(state, "Kept data changes.", StatusKind::success);
  return true;
}

void close_map_editor(ConfiguratorState& state) {
  state.data_map_editor.reset();
  set_status_message(state, "Rolled back telemetry headers edit.", StatusKind::info);
}

bool keep_headers(ConfiguratorState& state) {
  MapEditSession& session = *state.data_map_editor;
  auto pairs = validate_key_value_rows(session.rows);
  if (!pairs) {
    set_status_message(state, tui_text::sanitize(pairs.error()), StatusKind::error);
    return true;
  }
  if (auto& telemetry = state.draft.authored.telemetry) {
    telemetry->headers.clear();
    for (const auto& [k, v] : *pairs) telemetry->headers.insert_or_assign(k, v);
  }
  state.data_map_editor.reset();
  refresh_after_edit(state);
  set_status_message(state, "Kept telemetry headers changes.", StatusKind::success);
  return true;
}


bool handle_map_editor_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  // The first Esc only moves to Rollback; the second rolls back.
  switch (map_edit_key(*state.data_map_editor, key, true)) {
    case MapEditAction::handled: return true;
    case MapEditAction::unused: return false;
    case MapEditAction::keep: return keep_headers(state);
    case MapEditAction::rollback: close_map_editor(state); return true;
  }
  return false;
}

}  // namespace

config::TelemetryConfig default_telemetry_block() {
  config::TelemetryConfig block;
  block.protocol = config::TelemetryProtocol::http_protobuf;
  block.endpoint = "http://127.0.0.1:4318";
  return block;
}

std::vector<SettingsGroup> data_settings_groups(const config::AuthoredConfig& layer, std::size_t cursor) {
  std::vector<SettingsGroup> groups = {SettingsGroup{data_rows(layer), "Data and telemetry"}};
  mark_selected_row(groups, true, cursor);
  return groups;
}

std::size_t data_row_count(const config::AuthoredConfig& layer) { return layer.telemetry ? 6 : 2; }

std::optional<std::string> validate_data_text(std::string_view path, std::string_view text,
                                              config::TelemetryProtocol protocol) {
  if (path == kEndpointPath) {
    const std::string_view trimmed = base::trim_ascii(text, base::kLineSpace);
    if (trimmed.empty()) return "Endpoint must not be empty.";
    if (auto checked = config::validate_telemetry_endpoint(trimmed, protocol); !checked) return checked.error().display();
    return std::nullopt;
  }
  if (path == kServiceNamePath) return std::nullopt;
  return "Data setting is not editable as text.";
}

void apply_data_text(config::TelemetryConfig& block, std::string_view path, std::string_view text) {
  const std::string trimmed(base::trim_ascii(text, base::kLineSpace));
  if (path == kEndpointPath) block.endpoint = trimmed;
  if (path == kServiceNamePath) block.service_name = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
}

bool activate_data_setting(config::AuthoredConfig& layer, std::string_view path) {
  if (path == kCrashPath) {
    // unset → off → on → unset
    std::optional<bool>& crash = (layer.data ? *layer.data : layer.data.emplace()).automatic_crash_reporting;
    if (!crash)
      crash = false;
    else if (!*crash)
      crash = true;
    else
      crash.reset();
    if (!layer.data->automatic_crash_reporting) layer.data.reset();
  } else if (path == kTelemetryPath) {
    if (layer.telemetry)
      layer.telemetry.reset();
    else
      layer.telemetry = default_telemetry_block();
  } else if (path == kProtocolPath && layer.telemetry) {
    layer.telemetry->protocol = layer.telemetry->protocol == config::TelemetryProtocol::grpc
                                    ? config::TelemetryProtocol::http_protobuf
                                    : config::TelemetryProtocol::grpc;
  } else {
    return false;
  }
  return true;
}

bool activate_data_row(ConfiguratorState& state) {
  if (state.selected_pane() != PaneKind::data || state.data_text_editor || state.data_map_editor) return false;
  const std::vector<SettingsRow> rows = data_rows(state.draft.authored);
  const SettingsRow* row = row_at(rows, state.data_cursor);
  if (!row) return false;
  config::AuthoredConfig& layer = state.draft.authored;
  switch (row->kind) {
    case SettingsRowKind::choice:
    case SettingsRowKind::toggle:
      if (!activate_data_setting(layer, row->path)) return false;
      refresh_after_edit(state);
      return true;
    case SettingsRowKind::text:
    case SettingsRowKind::number:
      state.data_text_editor = open_inline_value_edit(*row);
      return true;
    case SettingsRowKind::map:
      if (row->path != kHeadersPath) return false;
      {
        std::vector<std::pair<std::string, std::string>> pairs;
        if (layer.telemetry)
          for (const auto& [k, v] : layer.telemetry->headers) pairs.emplace_back(k, v);
        state.data_map_editor = new_map_edit_session(std::string(kHeadersPath), row->label, std::move(pairs));
      }
      return true;
    default: return false;
  }
}

bool handle_data_editor_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (state.selected_pane() != PaneKind::data) return false;
  if (state.data_text_editor) return handle_text_editor_key(state, key);
  if (state.data_map_editor) return handle_map_editor_key(state, key);
  return false;
}

bool handle_data_list_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (state.selected_pane() != PaneKind::data || state.data_text_editor || state.data_map_editor) return false;
  const std::size_t count = data_row_count(state.draft.authored);
  return settings_list_key(state, state.data_cursor, count, key, activate_data_row);
}

bool data_text_input(ConfiguratorState& state, std::string_view text) {
  if (state.selected_pane() != PaneKind::data) return false;
  if (state.data_text_editor && state.data_text_editor->focus == 0) return state.data_text_editor->input.insert_text(text);
  if (state.data_map_editor && state.data_map_editor->cell_edit) return state.data_map_editor->cell_edit->input.insert_text(text);
  return false;
}

namespace {

// The list column of the pane, as the pane draws it.
tk::Rect data_list_column(tk::Rect pane) { return settings_list_column(pane, kListWidth); }

}  // namespace

bool data_row_press(ConfiguratorState& state, tk::Rect pane, std::uint16_t column, std::uint16_t row) {
  if (state.selected_pane() != PaneKind::data || state.data_text_editor || state.data_map_editor) return false;
  const tk::Rect list = data_list_column(pane);
  if (list.width < 3 || list.height < 3) return false;
  const tk::Rect rows{static_cast<std::uint16_t>(list.x + 1), static_cast<std::uint16_t>(list.y + 1),
                      static_cast<std::uint16_t>(list.width - 2), static_cast<std::uint16_t>(list.height - 2)};
  if (!rows.contains(tk::Position{column, row})) return false;
  // Line 0 is the group's title; the rows follow, scrolled as the list draws them.
  const std::size_t count = data_row_count(state.draft.authored);
  const std::uint16_t offset = tui::scroll_offset_for_selection(state.data_cursor + 1, list.height);
  const std::size_t line = offset + static_cast<std::size_t>(row - rows.y);
  if (line == 0 || line > count) return false;
  state.data_cursor = line - 1;
  state.pane_focus = true;
  state.save_note.reset();
  activate_data_row(state);
  return true;
}

void render_data_pane(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                      std::optional<tk::Position>& cursor) {
  const std::vector<SettingsGroup> groups = data_settings_groups(state.draft.authored, state.data_cursor);
  const tk::Rect detail = render_settings_pane_frame("Data", "Change", state.pane_focus, groups, "Data Settings",
                                                     kListWidth, area, buffer, theme);
  if (detail.width == 0) return;
  if (state.data_text_editor) {
    render_inline_editor(*state.data_text_editor, detail, buffer, theme, cursor);
  } else if (state.data_map_editor) {
    render_map_editor(*state.data_map_editor, detail, buffer, theme, cursor);
  } else {
    const std::vector<SettingsRow>& rows = groups.front().rows;
    render_row_details(row_at(rows, std::min(state.data_cursor, rows.size() - 1)), detail, buffer, theme);
  }
}

}  // namespace ow::cli::configurator
