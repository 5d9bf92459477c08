#include "cli/configurator/settings_pane.hpp"

#include <algorithm>

#include "cli/configurator/text_helpers.hpp"
#include "cli/configurator/window.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "cli/tui/popups/dialog.hpp"
#include "tui_kit/widgets/block.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using tui_theme::Theme;
using tui_theme::ThemeToken;

constexpr std::string_view kTelemetryPath = "telemetry.enabled";


tk::Style selected_style(const Theme& theme) { return with(theme.to_style(ThemeToken::selected), tk::Modifier::kBold); }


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


}  // namespace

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

tk::Rect settings_list_column(tk::Rect pane, std::uint16_t list_width) {
  constexpr std::uint16_t kDetailMinWidth = 40;
  if (pane.width < 2 || pane.height < 2) return {pane.x, pane.y, 0, 0};
  const tk::Rect inner = tk::Block::inner(pane);
  const std::uint16_t width =
      inner.width >= list_width + kDetailMinWidth
          ? list_width
          : static_cast<std::uint16_t>(inner.width > kDetailMinWidth ? inner.width - kDetailMinWidth : 0);
  return {inner.x, inner.y, width, inner.height};
}

tk::Rect render_settings_pane_frame(std::string_view title, std::string_view hint, bool focused,
                                    const std::vector<SettingsGroup>& groups, std::string_view list_title,
                                    std::uint16_t list_width, tk::Rect area, tk::Buffer& buffer, const Theme& theme) {
  const auto columns = render_pane_frame(title, {{{"Enter", "Space"}, std::string(hint)}}, focused, false, list_width,
                                         40, area, buffer, theme);
  if (!columns) return {area.x, area.y, 0, 0};
  if (columns->list.width > 0) render_settings_list(groups, list_title, columns->list, buffer, theme);
  return columns->detail;
}

bool settings_list_key(ConfiguratorState& state, std::size_t& cursor, std::size_t count, const tk::KeyEvent& key,
                       bool (*activate)(ConfiguratorState&)) {
  bool used = false;
  if (key.code.kind() == tk::KeyCodeKind::Up) {
    used = cursor > 0;
    if (used) --cursor;
  } else if (key.code.kind() == tk::KeyCodeKind::Down) {
    used = cursor + 1 < count;
    if (used) ++cursor;
  } else if (key_matches_default(key, "configurator-setting-toggle")) {
    used = activate(state);
  } else {
    return false;
  }
  state.save_note.reset();
  return used;
}

const SettingsRow* selected_settings_row(const std::vector<SettingsGroup>& groups) {
  for (const auto& group : groups)
    for (const auto& row : group.rows)
      if (row.selected) return &row;
  return nullptr;
}

std::optional<PaneColumns> render_pane_frame(std::string_view title, const std::vector<tui::KeyHint>& hints,
                                             bool focused, bool plain, std::uint16_t list_width,
                                             std::uint16_t detail_min, tk::Rect area, tk::Buffer& buffer,
                                             const Theme& theme) {
  if (area.width == 0 || area.height == 0) return std::nullopt;
  tk::Block frame = titled_block(title, theme);
  if (!plain) {
    frame = tk::Block{};
    frame.style = theme.to_style(ThemeToken::floating_window_background);
    frame.border_style = focused ? theme.to_style(ThemeToken::focus_ring)
                                 : with(theme.to_style(ThemeToken::border), tk::Modifier::kDim);
    frame.title = line_of({{std::string(title), frame.border_style}});
  }
  if (!hints.empty()) frame.title_bottom = tui::key_hint_line(hints, area.width, 0, theme);
  frame.render(area, buffer);
  if (area.width < 2 || area.height < 2) return std::nullopt;
  const tk::Rect inner = tk::Block::inner(area);
  const std::uint16_t width =
      inner.width >= list_width + detail_min
          ? list_width
          : static_cast<std::uint16_t>(inner.width > detail_min ? inner.width - detail_min : 0);
  return PaneColumns{{inner.x, inner.y, width, inner.height},
                     {static_cast<std::uint16_t>(inner.x + width), inner.y, static_cast<std::uint16_t>(inner.width - width),
                      inner.height}};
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

std::optional<std::size_t> settings_list_row_at(const std::vector<SettingsGroup>& groups, tk::Rect area,
                                                std::uint16_t column, std::uint16_t row) {
  if (area.width < 3 || area.height < 3) return std::nullopt;
  const tk::Rect rows{static_cast<std::uint16_t>(area.x + 1), static_cast<std::uint16_t>(area.y + 1),
                      static_cast<std::uint16_t>(area.width - 2), static_cast<std::uint16_t>(area.height - 2)};
  if (!rows.contains(tk::Position{column, row})) return std::nullopt;
  // The lines as the list lays them out: a blank between groups, each group's title, its rows.
  std::vector<std::optional<std::size_t>> lines;
  std::optional<std::size_t> selected_line;
  std::size_t flat = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) lines.emplace_back();
    lines.emplace_back();
    for (const SettingsRow& r : groups[g].rows) {
      if (r.selected) selected_line = lines.size();
      lines.emplace_back(flat++);
    }
  }
  const std::uint16_t offset = tui::scroll_offset_for_selection(selected_line, area.height);
  const std::size_t line = offset + static_cast<std::size_t>(row - rows.y);
  return line < lines.size() ? lines[line] : std::nullopt;
}

void render_detail_lines(std::vector<tk::Line> lines, std::string_view title, tk::Rect area, tk::Buffer& buffer,
                         const Theme& theme) {
  draw_paragraph(std::move(lines), area, buffer, theme, title, true);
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

void render_list_editor(const ListEditSession& session, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                        std::optional<tk::Position>& cursor, std::string_view title) {
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style body = theme.to_style(ThemeToken::body);
  const tk::Style accent = theme.to_style(ThemeToken::accent);
  const tk::Style selected = selected_style(theme);
  const std::size_t cut = area.width > 4 ? area.width - 4u : 0u;
  const ListFocus focus = list_focus_class(session);
  std::vector<tk::Line> lines;
  lines.push_back(line_of({{"Editing ", muted}, {session.label, selected}}));
  lines.push_back(line_of({{"Config key: ", muted}, {session.path, body}}));
  lines.emplace_back();
  const std::size_t count = session.entries.size();
  const std::size_t offset = focus.focus == ListEditorFocus::entry && focus.entry >= session.viewport
                                 ? focus.entry + 1 - session.viewport
                                 : 0;
  if (count == 0) lines.push_back(line_of({{"No entries.", muted}}));
  for (std::size_t i = offset; i < std::min(count, offset + session.viewport); ++i) {
    const bool focused = focus.focus == ListEditorFocus::entry && focus.entry == i;
    const bool marked = session.has_selection && session.selected_index == i;
    const std::string text = std::string(focused ? "> " : marked ? "* " : "  ") + tui_text::sanitize(session.entries[i]);
    lines.push_back(line_of({{first_chars(text, cut), focused ? selected : marked ? with(body, tk::Modifier::kBold) : body}}));
  }
  const bool open_dialog = session.entry_input || session.entry_picker;
  if (!open_dialog) {
    lines.emplace_back();
    const bool marked = session.has_selection && session.selected_index < count;
    struct Button {
      ListEditorFocus focus;
      std::string_view label;
      bool shown;
      bool enabled;
    };
    const Button buttons[] = {
        {ListEditorFocus::add, "Add", true, true},
        {ListEditorFocus::remove, "Delete", session.deletable, marked},
        {ListEditorFocus::move_up, "Move Up", session.ordered, marked && session.selected_index > 0},
        {ListEditorFocus::move_down, "Move Down", session.ordered, marked && session.selected_index + 1 < count},
        {ListEditorFocus::keep, "Keep Changes (Enter)", true, session.changed()},
        {ListEditorFocus::rollback, "Rollback (Esc)", true, true},
    };
    for (const Button& b : buttons) {
      if (!b.shown) continue;
      const bool focused = focus.focus == b.focus;
      lines.push_back(line_of({{focused ? "> " : "  ", {}},
                               {"[" + std::string(b.label) + "]", focused ? selected : b.enabled ? body : muted}}));
    }
  }
  tk::Paragraph paragraph;
  paragraph.text.lines = std::move(lines);
  paragraph.block = titled_block(title, theme);
  paragraph.render(area, buffer);
  if (!open_dialog) return;
  std::vector<tk::Line> dialog = {line_of({{"Field: ", muted}, {session.label, body}})};
  if (session.entry_input) {
    dialog.emplace_back();
    dialog.push_back(line_of({{"Value: ", muted}, {"", selected}}));
  } else {
    const ListPicker& picker = *session.entry_picker;
    dialog.emplace_back();
    dialog.push_back(line_of({{"Search: ", muted}, {tui_text::sanitize(picker.filter), body}}));
    dialog.emplace_back();
    const auto choices = list_picker_filtered(picker);
    if (choices.empty()) dialog.push_back(line_of({{"No matching models", muted}}));
    for (std::size_t i = 0; i < choices.size(); ++i) {
      const bool on = i == picker.cursor;
      dialog.push_back(line_of({{(on ? "> " : "  ") + tui_text::sanitize(choices[i].first), on ? selected : body},
                                {"  " + tui_text::sanitize(choices[i].second), muted}}));
    }
  }
  dialog.emplace_back();
  dialog.push_back(line_of({{"Enter", accent}, {" Add  ", body}, {"Esc", accent}, {" Cancel", body}}));
  const tk::Rect rect = modal_area(area, 72, dialog.size());
  const tk::Rect inner = render_modal("Add List Entry", std::move(dialog), rect, buffer, theme);
  if (session.entry_input && inner.height > 2 && inner.width > 7)
    draw_input(*session.entry_input, static_cast<std::uint16_t>(inner.x + 7), static_cast<std::uint16_t>(inner.y + 2),
               static_cast<std::uint16_t>(std::min<int>(inner.right() - (inner.x + 7), 64)), buffer, theme, cursor);
}

}  // namespace ow::cli::configurator
