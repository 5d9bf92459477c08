#include "cli/configurator/data_pane.hpp"

#include <algorithm>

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
constexpr std::uint16_t kDetailMinWidth = 40;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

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
  switch (key.code.kind()) {
    case KeyCodeKind::Up:
      if (editor.focus > 0) --editor.focus;
      return true;
    case KeyCodeKind::Down:
      if (editor.focus < 2) ++editor.focus;
      return true;
    case KeyCodeKind::Esc:
      state.data_text_editor.reset();
      set_status_message(state, "Rolled back data edit.", StatusKind::info);
      return true;
    case KeyCodeKind::Enter: {
      if (editor.focus == 2) {
        state.data_text_editor.reset();
        set_status_message(state, "Rolled back data edit.", StatusKind::info);
        return true;
      }
      if (!editor.input.changed()) {
        state.data_text_editor.reset();
        set_status_message(state, "No data changes to keep.", StatusKind::info);
        return true;
      }
      const std::string text(trim(editor.input.text()));
      auto& telemetry = state.draft.authored.telemetry;
      const config::TelemetryProtocol protocol =
          telemetry ? telemetry->protocol : config::TelemetryProtocol::http_protobuf;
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
    case KeyCodeKind::PageUp:
    case KeyCodeKind::PageDown:
    case KeyCodeKind::Tab:
    case KeyCodeKind::BackTab:
    case KeyCodeKind::Insert:
    case KeyCodeKind::F: return false;
    default: return editor.input.handle_key(key);
  }
}

void close_map_editor(ConfiguratorState& state) {
  state.data_map_editor.reset();
  set_status_message(state, "Rolled back telemetry headers edit.", StatusKind::info);
}

bool keep_headers(ConfiguratorState& state) {
  MapEditSession& session = *state.data_map_editor;
  if (auto refusal = validate_key_value_rows(session.rows)) {
    set_status_message(state, tui_text::sanitize(*refusal), StatusKind::error);
    return true;
  }
  if (auto& telemetry = state.draft.authored.telemetry) {
    telemetry->headers.clear();
    for (const auto& [k, v] : session.rows) telemetry->headers.insert_or_assign(k, v);
  }
  state.data_map_editor.reset();
  refresh_after_edit(state);
  set_status_message(state, "Kept telemetry headers changes.", StatusKind::success);
  return true;
}

bool handle_map_editor_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  MapEditSession& session = *state.data_map_editor;
  if (session.cell_edit) {
    if (key.code.kind() == KeyCodeKind::Enter) return map_commit_cell_edit(session);
    if (key.code.kind() == KeyCodeKind::Esc) return map_cancel_cell_edit(session);
    return session.cell_edit->input.handle_key(key);
  }
  if (map_at_table_level(session)) {
    if (key_matches_default(key, "mapAddRow")) return map_add_row(session);
    if (key_matches_default(key, "mapDeleteRow")) return map_ask_delete(session);
  }
  switch (key.code.kind()) {
    case KeyCodeKind::Enter:
      if (session.delete_confirmation != 2) return map_answer_delete(session);
      switch (session.focus) {
        case MapEditorFocus::add: return map_add_row(session);
        case MapEditorFocus::remove: map_ask_delete(session); return true;
        case MapEditorFocus::cell: map_edit_cell(session, session.focus_row, session.column); return true;
        case MapEditorFocus::keep: return keep_headers(state);
        case MapEditorFocus::rollback: close_map_editor(state); return true;
      }
      return false;
    case KeyCodeKind::Esc:
      if (session.delete_confirmation != 2) {
        session.delete_confirmation = 2;
        return true;
      }
      // The first Esc only moves to Rollback; the second rolls back.
      if (session.focus != MapEditorFocus::rollback) {
        session.focus = MapEditorFocus::rollback;
        return true;
      }
      close_map_editor(state);
      return true;
    case KeyCodeKind::Up: return map_focus_up(session);
    case KeyCodeKind::Down: return map_focus_down(session);
    case KeyCodeKind::Left: return map_focus_left(session);
    case KeyCodeKind::Right: return map_focus_right(session);
    default: return false;
  }
}

// ---- drawing ----

tk::Style with(tk::Style style, tk::Modifier modifier) {
  style.add_modifier.insert(modifier);
  return style;
}

tk::Style selected_style(const Theme& theme) { return with(theme.to_style(ThemeToken::selected), tk::Modifier::kBold); }

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if ((text[i] & 0xC0) != 0x80) {
      if (seen == count) break;
      ++seen;
    }
  }
  return std::string(text.substr(0, i));
}

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

tk::Line line_of(std::vector<tk::Span> spans) { return tk::Line{std::move(spans), {}, {}}; }

tk::Block titled_block(std::string_view title, const Theme& theme) { return tui::window_titled_block(title, theme); }

void draw_paragraph(std::vector<tk::Line> lines, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                    std::string_view title, bool wrap = false, std::uint16_t scroll = 0) {
  tk::Paragraph paragraph;
  paragraph.text.lines = std::move(lines);
  paragraph.block = titled_block(title, theme);
  paragraph.wrap = wrap;
  paragraph.scroll = tk::ScrollOffset{scroll, 0};
  paragraph.render(area, buffer);
}

tk::Rect modal_area(tk::Rect area, std::size_t text_width, std::size_t line_count) {
  if (area.width < 3 || area.height < 3) return {area.x, area.y, 0, 0};
  const std::size_t lo = std::min<std::size_t>(60, area.width - 2u);
  const std::size_t hi = std::min<std::size_t>(72, area.width - 2u);
  const auto width = static_cast<std::uint16_t>(std::clamp<std::size_t>(text_width + 4, lo, hi));
  const auto height = static_cast<std::uint16_t>(std::min<std::size_t>(area.height - 2u, std::min<std::size_t>(line_count, 65535) + 4));
  return {static_cast<std::uint16_t>(area.x + (area.width - width) / 2),
          static_cast<std::uint16_t>(area.y + (area.height - height) / 2), width, height};
}

tk::Rect render_modal(std::string_view title, std::vector<tk::Line> lines, tk::Rect rect, tk::Buffer& buffer,
                      const Theme& theme) {
  tui::clear_rect(buffer, rect, theme.to_style(ThemeToken::floating_window_background));
  titled_block(title, theme).render(rect, buffer);
  tk::Paragraph paragraph;
  paragraph.text.lines = std::move(lines);
  paragraph.wrap = true;
  const tk::Rect inner = tui::popup_inner_area(rect);
  paragraph.render(inner, buffer);
  return inner;
}

// The input's text from where its cursor stays visible, with the cursor's cell.
void draw_input(const SingleLineInput& input, std::uint16_t x, std::uint16_t y, std::uint16_t width, tk::Buffer& buffer,
                const Theme& theme, std::optional<tk::Position>& cursor) {
  if (width == 0) return;
  const std::string& text = input.text();
  const std::size_t at = input.input.cursor();
  const std::size_t first = at >= width ? at - width + 1 : 0;
  std::string visible;
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i)
    if ((text[i] & 0xC0) != 0x80 && seen++ == first) break;
  visible = first_chars(std::string_view(text).substr(std::min(i, text.size())), width);
  for (std::uint16_t cx = 0; cx < width; ++cx) buffer.at(static_cast<std::uint16_t>(x + cx), y).reset();
  buffer.set_stringn(x, y, visible, width, theme.to_style(ThemeToken::body));
  cursor = tk::Position{static_cast<std::uint16_t>(x + (at - first)), y};
}

void render_settings_list(const std::vector<SettingsGroup>& groups, std::string_view title, tk::Rect area,
                          tk::Buffer& buffer, const Theme& theme) {
  const std::size_t cut = area.width >= 3 ? area.width - 3u : 0u;
  std::vector<tk::Line> lines;
  std::optional<std::size_t> selected_line;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) lines.emplace_back();
    lines.push_back(line_of({{first_chars(groups[g].title, cut), with(theme.to_style(ThemeToken::body), tk::Modifier::kBold)}}));
    for (const SettingsRow& row : groups[g].rows) {
      const std::string text = std::string(row.selected ? "> " : "  ") + std::string(row.indent, ' ') + "  " + row.label;
      tk::Style style = theme.to_style(ThemeToken::body);
      if (row.selected) {
        style = selected_style(theme);
        selected_line = lines.size();
      } else if (row.dimmed) {
        style = with(theme.to_style(ThemeToken::muted), tk::Modifier::kItalic);
      }
      lines.push_back(line_of({{first_chars(text, cut), style}}));
    }
  }
  const std::uint16_t offset = tui::scroll_offset_for_selection(selected_line, area.height);
  const std::size_t total = lines.size();
  draw_paragraph(std::move(lines), area, buffer, theme, title, false, offset);
  tui::render_block_scrollbar(area, total, offset, area.height >= 2 ? area.height - 2u : 0u, buffer, theme);
}

void render_row_details(const SettingsRow* row, tk::Rect area, tk::Buffer& buffer, const Theme& theme) {
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style body = theme.to_style(ThemeToken::body);
  std::vector<tk::Line> lines;
  if (!row) {
    lines.push_back(line_of({{"No TUI settings available.", muted}}));
  } else {
    std::string key = row->path;
    std::replace(key.begin(), key.end(), '_', '-');
    lines.push_back(line_of({{row->label, selected_style(theme)}}));
    lines.emplace_back();
    lines.push_back(line_of({{"Value: ", muted}, {tui_text::sanitize(row->value), body}}));
    lines.push_back(line_of({{"Input: ", muted}, {std::string(row_kind_name(row->kind)), body}}));
    lines.push_back(line_of({{"Config key: ", muted}, {key, body}}));
    lines.emplace_back();
    std::string_view help;
    switch (row->kind) {
      case SettingsRowKind::choice:
      case SettingsRowKind::toggle: help = "Enter or Space cycles this setting."; break;
      case SettingsRowKind::text: help = "Enter edits this value. Empty means unset."; break;
      case SettingsRowKind::number: help = "Enter edits this value as a number."; break;
      case SettingsRowKind::list: help = "Enter edits this list."; break;
      case SettingsRowKind::map: help = "Enter edits this key/value table."; break;
      case SettingsRowKind::note: help = "Edit this setting manually in the config file."; break;
    }
    lines.push_back(line_of({{std::string(help), body}}));
    if (row->path == kTelemetryPath)
      lines.push_back(line_of({{"Switching export off and on again starts from the default block.", muted}}));
  }
  draw_paragraph(std::move(lines), area, buffer, theme, "Setting Details", true);
}

void render_inline_editor(const InlineValueEdit& editor, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                          std::optional<tk::Position>& cursor) {
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style body = theme.to_style(ThemeToken::body);
  const tk::Style selected = selected_style(theme);
  const bool changed = editor.input.changed();
  const std::string& text = editor.input.text();
  tk::Style value_style = editor.focus == 0 ? selected : (text.empty() ? muted : body);
  tk::Style keep_style = editor.focus == 1 ? selected : (changed ? body : muted);
  tk::Style rollback_style = editor.focus == 2 ? selected : body;
  std::string kind(row_kind_name(editor.kind));
  if (kind.size() < 8) kind.insert(0, 8 - kind.size(), ' ');
  const std::size_t value_width = area.width > 12 ? area.width - 12u : 0u;
  std::vector<tk::Line> lines;
  lines.push_back(line_of({{"Editing ", muted}, {editor.label, selected}}));
  lines.emplace_back();
  lines.push_back(line_of({{kind + ": ", muted},
                           {editor.focus == 0 ? std::string() : first_chars(text.empty() ? "unset" : text, value_width), value_style}}));
  lines.emplace_back();
  lines.push_back(line_of({{editor.kind == SettingsRowKind::number ? "Must be a whole number." : "Leave empty to unset.", muted}}));
  lines.emplace_back();
  lines.push_back(line_of({{"[Keep Changes (Enter)]", keep_style}, {"  ", body}, {"[Rollback (Esc)]", rollback_style}}));
  draw_paragraph(std::move(lines), area, buffer, theme, "Setting Details");
  if (editor.focus == 0 && area.y + 3 < area.bottom() - 1 && area.width > 12)
    draw_input(editor.input, static_cast<std::uint16_t>(area.x + 11), static_cast<std::uint16_t>(area.y + 3),
               static_cast<std::uint16_t>(area.width - 12), buffer, theme, cursor);
}

void render_map_editor(const MapEditSession& session, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                       std::optional<tk::Position>& cursor) {
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style body = theme.to_style(ThemeToken::body);
  const tk::Style accent = theme.to_style(ThemeToken::accent);
  const tk::Style selected = selected_style(theme);
  std::vector<tk::Line> lines;
  lines.push_back(line_of({{"Editing ", muted}, {session.label, selected}}));
  lines.push_back(line_of({{"Config key: ", muted}, {session.path, body}}));
  lines.emplace_back();
  const std::size_t avail = area.width > 6 ? area.width - 6u : 0u;
  const std::size_t key_width = std::min(std::max<std::size_t>(avail / 2, 12), avail);
  if (session.rows.empty()) lines.push_back(line_of({{"  <no entries>", muted}}));
  const std::size_t first = map_first_visible_row(session);
  const std::size_t end = std::min(session.rows.size(), first + std::max<std::size_t>(session.viewport, 1));
  for (std::size_t r = first; r < end; ++r) {
    const auto& [key, value] = session.rows[r];
    const bool focused_row = session.focus == MapEditorFocus::cell && session.focus_row == r;
    const std::string shown_key = first_chars(key.empty() ? "<empty>" : tui_text::sanitize(key), key_width);
    const std::size_t left = avail > char_count(shown_key) ? avail - char_count(shown_key) : 0;
    const std::string shown_value = first_chars(value.empty() ? "<empty>" : tui_text::sanitize(value), left);
    lines.push_back(line_of({{"  ", body},
                             {shown_key, focused_row && session.column == 0 ? selected : body},
                             {": ", body},
                             {shown_value, focused_row && session.column == 1 ? selected : body}}));
  }
  lines.emplace_back();
  const struct {
    MapEditorFocus focus;
    std::string_view key;
    std::string_view label;
    bool enabled;
  } buttons[] = {
      {MapEditorFocus::add, "+", "Add", true},
      {MapEditorFocus::remove, "-", "Delete", !session.rows.empty() || session.has_selection},
      {MapEditorFocus::keep, "", "Keep Changes", session.changed()},
      {MapEditorFocus::rollback, "Esc", "Rollback", true},
  };
  for (const auto& b : buttons) {
    const bool focused = session.focus == b.focus;
    std::vector<tk::Span> spans = {{focused ? "> " : "  ", {}}};
    if (!b.key.empty()) {
      spans.push_back({"[" + std::string(b.key) + "]", accent});
      spans.push_back({" ", {}});
    }
    spans.push_back({std::string(b.label), focused ? selected : (b.enabled ? body : muted)});
    lines.push_back(line_of(std::move(spans)));
  }
  draw_paragraph(std::move(lines), area, buffer, theme, "Setting Details");

  if (session.cell_edit) {
    std::vector<tk::Line> dialog = {
        line_of({{"Field: ", muted}, {session.label, body}}),
        line_of({{"Cell: ", muted}, {session.cell_edit->column == 0 ? "Key" : "Value", body}}),
        {},
        line_of({{"Value: ", muted}, {"", selected}}),
        {},
        line_of({{"Enter", accent}, {" Commit  ", body}, {"Esc", accent}, {" Cancel", body}}),
    };
    const tk::Rect rect = modal_area(area, 76, dialog.size());
    const tk::Rect inner = render_modal("Edit Value", std::move(dialog), rect, buffer, theme);
    if (inner.width > 8 && inner.height >= 4)
      draw_input(session.cell_edit->input, static_cast<std::uint16_t>(inner.x + 7), static_cast<std::uint16_t>(inner.y + 3),
                 static_cast<std::uint16_t>(inner.width - 7), buffer, theme, cursor);
  } else if (session.delete_confirmation != 2) {
    const bool yes = session.delete_confirmation == 1;
    std::vector<tk::Line> dialog = {line_of({{"Delete the focused key/value row?", body}}),
                                    {},
                                    line_of({{"[No]", yes ? body : selected}, {"  ", body}, {"[Yes]", yes ? selected : body}})};
    const tk::Rect rect = modal_area(area, 42, dialog.size());
    render_modal("Confirm Delete", std::move(dialog), rect, buffer, theme);
  }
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
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return "Endpoint must not be empty.";
    if (auto checked = config::validate_telemetry_endpoint(trimmed, protocol); !checked) return checked.error().display();
    return std::nullopt;
  }
  if (path == kServiceNamePath) return std::nullopt;
  return "Data setting is not editable as text.";
}

void apply_data_text(config::TelemetryConfig& block, std::string_view path, std::string_view text) {
  const std::string trimmed(trim(text));
  if (path == kEndpointPath) block.endpoint = trimmed;
  if (path == kServiceNamePath) block.service_name = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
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
      if (row->path == kCrashPath) {
        // unset → off → on → unset
        std::optional<bool>& crash = (layer.data ? *layer.data : layer.data.emplace()).automatic_crash_reporting;
        if (!crash)
          crash = false;
        else if (!*crash)
          crash = true;
        else
          crash.reset();
        if (!layer.data->automatic_crash_reporting) layer.data.reset();
      } else if (row->path == kTelemetryPath) {
        if (layer.telemetry)
          layer.telemetry.reset();
        else
          layer.telemetry = default_telemetry_block();
      } else if (row->path == kProtocolPath && layer.telemetry) {
        layer.telemetry->protocol = layer.telemetry->protocol == config::TelemetryProtocol::grpc
                                        ? config::TelemetryProtocol::http_protobuf
                                        : config::TelemetryProtocol::grpc;
      } else {
        return false;
      }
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
  bool used = false;
  if (key.code.kind() == KeyCodeKind::Up) {
    used = state.data_cursor > 0;
    if (used) --state.data_cursor;
  } else if (key.code.kind() == KeyCodeKind::Down) {
    used = state.data_cursor + 1 < count;
    if (used) ++state.data_cursor;
  } else if (key_matches_default(key, "configurator-setting-toggle")) {
    used = activate_data_row(state);
  } else {
    return false;
  }
  // The list took the key: an old save error no longer describes what is on screen.
  state.save_note.reset();
  return used;
}

bool data_text_input(ConfiguratorState& state, std::string_view text) {
  if (state.selected_pane() != PaneKind::data) return false;
  if (state.data_text_editor && state.data_text_editor->focus == 0) return state.data_text_editor->input.insert_text(text);
  if (state.data_map_editor && state.data_map_editor->cell_edit) return state.data_map_editor->cell_edit->input.insert_text(text);
  return false;
}

void render_data_pane(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                      std::optional<tk::Position>& cursor) {
  if (area.width == 0 || area.height == 0) return;
  const std::vector<tui::KeyHint> hints = {{{"Enter", "Space"}, "Change"}};
  tk::Block frame;
  frame.style = theme.to_style(ThemeToken::floating_window_background);
  frame.border_style = state.pane_focus ? theme.to_style(ThemeToken::focus_ring)
                                        : with(theme.to_style(ThemeToken::border), tk::Modifier::kDim);
  frame.title = line_of({{"Data", frame.border_style}});
  frame.title_bottom = tui::key_hint_line(hints, area.width, 0, theme);
  frame.render(area, buffer);
  if (area.width < 2 || area.height < 2) return;
  const tk::Rect inner = tk::Block::inner(area);
  const std::uint16_t list_width =
      inner.width >= kListWidth + kDetailMinWidth ? kListWidth
                                                  : static_cast<std::uint16_t>(inner.width > kDetailMinWidth ? inner.width - kDetailMinWidth : 0);
  const tk::Rect list{inner.x, inner.y, list_width, inner.height};
  const tk::Rect detail{static_cast<std::uint16_t>(inner.x + list_width), inner.y,
                        static_cast<std::uint16_t>(inner.width - list_width), inner.height};
  const std::vector<SettingsGroup> groups = data_settings_groups(state.draft.authored, state.data_cursor);
  if (list.width > 0) render_settings_list(groups, "Data Settings", list, buffer, theme);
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
