#include "cli/configurator/edit_sessions.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <set>

#include "base/text_space.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "cli/configurator/state.hpp"
#include "cli/configurator/window.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using tk::KeyCodeKind;

}  // namespace

std::string_view row_kind_name(SettingsRowKind kind) {
  switch (kind) {
    case SettingsRowKind::choice: return "selector";
    case SettingsRowKind::toggle: return "on/off";
    case SettingsRowKind::text: return "text";
    case SettingsRowKind::number: return "number";
    case SettingsRowKind::list: return "list";
    case SettingsRowKind::map: return "key/value";
    case SettingsRowKind::note: return "manual";
  }
  return "manual";
}

SettingsRow make_settings_row(std::string path, std::string label, std::string value, SettingsRowKind kind) {
  SettingsRow row;
  row.path = std::move(path);
  row.label = std::move(label);
  row.value = std::move(value);
  row.kind = kind;
  return row;
}

RowSelection mark_selected_row(std::vector<SettingsGroup>& groups, bool has_selection, std::size_t index) {
  std::size_t total = 0;
  for (const SettingsGroup& group : groups) total += group.rows.size();
  const bool any = has_selection && total > 0;
  const std::size_t clamped = total == 0 ? 0 : std::min(index, total - 1);
  std::size_t flat = 0;
  for (SettingsGroup& group : groups)
    for (SettingsRow& row : group.rows) row.selected = any && flat++ == clamped;
  return {any, clamped};
}

bool SingleLineInput::handle_key(const tk::KeyEvent& key) {
  if (key.code.kind() == KeyCodeKind::Char) {
    if ((key.modifiers & ~tk::KeyModifiers::kShift) != 0) return false;
    const char32_t c = key.code.character();
    if (digits_only && (c < U'0' || c > U'9')) return true;  // taken, and dropped
    input.handle(tk::InputRequest::insert_char(c));
    return true;
  }
  switch (key.code.kind()) {
    case KeyCodeKind::Backspace: input.handle({tk::InputRequestKind::DeletePrevChar}); return true;
    case KeyCodeKind::Delete: input.handle({tk::InputRequestKind::DeleteNextChar}); return true;
    case KeyCodeKind::Left: input.handle({tk::InputRequestKind::GoToPrevChar}); return true;
    case KeyCodeKind::Right: input.handle({tk::InputRequestKind::GoToNextChar}); return true;
    case KeyCodeKind::Home: input.handle({tk::InputRequestKind::GoToStart}); return true;
    case KeyCodeKind::End: input.handle({tk::InputRequestKind::GoToEnd}); return true;
    default: return false;
  }
}

bool SingleLineInput::insert_text(std::string_view text) {
  std::string clean = drop_control_characters(text);
  if (digits_only) std::erase_if(clean, [](char c) { return c < '0' || c > '9'; });
  return input.insert_str(clean);
}

InlineValueEdit open_inline_value_edit(const SettingsRow& row) {
  return InlineValueEdit{row.path, row.label, SingleLineInput(editor_initial_text(row.value), row.kind == SettingsRowKind::number),
                         0, row.kind};
}

InlineEditAction inline_edit_key(InlineValueEdit& editor, const tk::KeyEvent& key) {
  switch (key.code.kind()) {
    case KeyCodeKind::Up:
      if (editor.focus > 0) --editor.focus;
      return InlineEditAction::handled;
    case KeyCodeKind::Down:
      if (editor.focus < 2) ++editor.focus;
      return InlineEditAction::handled;
    case KeyCodeKind::Esc: return InlineEditAction::rollback;
    case KeyCodeKind::Enter: return editor.focus == 2 ? InlineEditAction::rollback : InlineEditAction::commit;
    case KeyCodeKind::PageUp:
    case KeyCodeKind::PageDown:
    case KeyCodeKind::Tab:
    case KeyCodeKind::BackTab:
    case KeyCodeKind::Insert:
    case KeyCodeKind::F: return InlineEditAction::unused;
    default: return editor.input.handle_key(key) ? InlineEditAction::handled : InlineEditAction::unused;
  }
}

MapEditAction map_edit_key(MapEditSession& session, const tk::KeyEvent& key, bool esc_moves_to_rollback) {
  const auto used = [](bool taken) { return taken ? MapEditAction::handled : MapEditAction::unused; };
  if (session.cell_edit) {
    if (key.code.kind() == KeyCodeKind::Enter) return used(map_commit_cell_edit(session));
    if (key.code.kind() == KeyCodeKind::Esc) return used(map_cancel_cell_edit(session));
    return used(session.cell_edit->input.handle_key(key));
  }
  if (map_at_table_level(session)) {
    if (key_matches_default(key, "mapAddRow")) return used(map_add_row(session));
    if (key_matches_default(key, "mapDeleteRow")) return used(map_ask_delete(session));
  }
  switch (key.code.kind()) {
    case KeyCodeKind::Enter:
      if (session.delete_confirmation != 2) return used(map_answer_delete(session));
      switch (session.focus) {
        case MapEditorFocus::add: return used(map_add_row(session));
        case MapEditorFocus::remove: map_ask_delete(session); return MapEditAction::handled;
        case MapEditorFocus::cell: map_edit_cell(session, session.focus_row, session.column); return MapEditAction::handled;
        case MapEditorFocus::keep: return MapEditAction::keep;
        case MapEditorFocus::rollback: return MapEditAction::rollback;
      }
      return MapEditAction::unused;
    case KeyCodeKind::Esc:
      if (session.delete_confirmation != 2) {
        session.delete_confirmation = 2;
        return MapEditAction::handled;
      }
      if (esc_moves_to_rollback && session.focus != MapEditorFocus::rollback) {
        session.focus = MapEditorFocus::rollback;
        return MapEditAction::handled;
      }
      return MapEditAction::rollback;
    case KeyCodeKind::Up: return used(map_focus_up(session));
    case KeyCodeKind::Down: return used(map_focus_down(session));
    case KeyCodeKind::Left: return used(map_focus_left(session));
    case KeyCodeKind::Right: return used(map_focus_right(session));
    default: return MapEditAction::unused;
  }
}

std::size_t ListEditSession::row_count() const { return entries.size() + 3 + (deletable ? 1 : 0) + (ordered ? 2 : 0); }

ListEditSession new_list_edit_session(std::string path, std::string label, std::vector<std::string> entries,
                                      std::size_t viewport) {
  ListEditSession session;
  session.path = std::move(path);
  session.label = std::move(label);
  session.initial = entries;
  session.has_selection = !entries.empty();
  session.entries = std::move(entries);
  session.viewport = viewport;
  return session;
}

ListFocus list_focus_class(const ListEditSession& s) {
  const std::size_t n = s.entries.size();
  if (s.cursor < n) return {ListEditorFocus::entry, s.cursor};
  std::size_t row = s.cursor - n;
  if (row == 0) return {ListEditorFocus::add};
  --row;
  if (s.deletable) {
    if (row == 0) return {ListEditorFocus::remove};
    --row;
  }
  if (s.ordered) {
    if (row == 0) return {ListEditorFocus::move_up};
    if (row == 1) return {ListEditorFocus::move_down};
    row -= 2;
  }
  if (row == 0) return {ListEditorFocus::keep};
  return {ListEditorFocus::rollback};
}

void list_delete_selected(ListEditSession& s) {
  if (!s.has_selection) return;
  if (s.selected_index >= s.entries.size()) {
    s.has_selection = false;
    return;
  }
  s.entries.erase(s.entries.begin() + static_cast<std::ptrdiff_t>(s.selected_index));
  if (s.entries.empty()) {
    s.has_selection = false;
    s.cursor = 0;
    return;
  }
  s.selected_index = std::min(s.selected_index, s.entries.size() - 1);
  s.cursor = s.selected_index;
}

void list_move_selected_up(ListEditSession& s) {
  if (!s.ordered || !s.has_selection || s.selected_index == 0 || s.selected_index >= s.entries.size()) return;
  std::swap(s.entries[s.selected_index], s.entries[s.selected_index - 1]);
  --s.selected_index;
  s.cursor = s.selected_index;
}

void list_move_selected_down(ListEditSession& s) {
  if (!s.ordered || !s.has_selection || s.selected_index + 1 >= s.entries.size()) return;
  std::swap(s.entries[s.selected_index], s.entries[s.selected_index + 1]);
  ++s.selected_index;
  s.cursor = s.selected_index;
}

std::vector<std::pair<std::string, std::string>> list_picker_filtered(const ListPicker& picker) {
  if (picker.filter.empty()) return picker.choices;
  const std::string needle = lower(picker.filter);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& choice : picker.choices)
    if (lower(choice.first).find(needle) != std::string::npos || lower(choice.second).find(needle) != std::string::npos)
      out.push_back(choice);
  return out;
}

std::optional<std::string> list_picker_choice(const ListPicker& picker) {
  const auto filtered = list_picker_filtered(picker);
  if (picker.cursor >= filtered.size()) return std::nullopt;
  return filtered[picker.cursor].first;
}

bool list_entry_editor_key(ListEditSession& s, const tk::KeyEvent& key) {
  if (s.entry_input) return s.entry_input->handle_key(key);
  if (!s.entry_picker) return false;
  ListPicker& picker = *s.entry_picker;
  switch (key.code.kind()) {
    case KeyCodeKind::Char: {
      if ((key.modifiers & ~tk::KeyModifiers::kShift) != 0) return false;
      tk::TextInput appended(picker.filter);
      appended.handle(tk::InputRequest::insert_char(key.code.character()));
      picker.filter = appended.value();
      picker.cursor = 0;
      return true;
    }
    case KeyCodeKind::Backspace: {
      tk::TextInput shortened(picker.filter);
      shortened.handle({tk::InputRequestKind::DeletePrevChar});
      picker.filter = shortened.value();
      picker.cursor = 0;
      return true;
    }
    case KeyCodeKind::Up:
      if (picker.cursor > 0) --picker.cursor;
      return true;
    case KeyCodeKind::Down: {
      const std::size_t count = list_picker_filtered(picker).size();
      if (picker.cursor + 1 < count) ++picker.cursor;
      return true;
    }
    default: return false;
  }
}

bool members_editor_next_row(ListEditSession& s) {
  if (s.entry_input || s.entry_picker) return false;
  if (s.cursor + 1 >= s.row_count()) return false;
  ++s.cursor;
  if (s.cursor < s.entries.size()) {
    s.has_selection = true;
    s.selected_index = s.cursor;
  }
  return true;
}

bool members_editor_previous_row(ListEditSession& s) {
  if (s.entry_input || s.entry_picker) return false;
  if (s.cursor == 0) return false;
  --s.cursor;
  if (s.cursor < s.entries.size()) {
    s.has_selection = true;
    s.selected_index = s.cursor;
  }
  return true;
}

void members_editor_open_inline(ListEditSession& s, std::vector<std::pair<std::string, std::string>> choices) {
  s.entry_input.reset();
  s.entry_picker.reset();
  if (choices.empty())
    s.entry_input.emplace();
  else
    s.entry_picker = ListPicker{{}, std::move(choices), 0};
}

bool members_editor_close_inline(ListEditSession& s) {
  const bool open = s.entry_input || s.entry_picker;
  s.entry_input.reset();
  s.entry_picker.reset();
  return open;
}

bool members_editor_confirm_inline(ListEditSession& s) {
  std::string value;
  if (s.entry_input) {
    value = std::string(base::trim_ascii(s.entry_input->text(), base::kLineSpace));
    if (value.empty()) return true;
  } else if (s.entry_picker) {
    auto choice = list_picker_choice(*s.entry_picker);
    if (!choice) return true;
    value = std::move(*choice);
  } else {
    return false;
  }
  members_editor_close_inline(s);
  const auto listed = [&](const std::vector<std::string>& items) { return std::ranges::find(items, value) != items.end(); };
  if (!s.allow_repeats && (listed(s.entries) || listed(s.excluded))) return true;
  s.entries.push_back(std::move(value));
  s.has_selection = true;
  s.selected_index = s.entries.size() - 1;
  s.cursor = s.selected_index;
  return true;
}

bool members_editor_text_input(ListEditSession& s, std::string_view text) {
  if (s.entry_input) return s.entry_input->insert_text(text);
  if (!s.entry_picker) return false;
  std::string joined;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t\r\n\f\v", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(text.find_first_of(" \t\r\n\f\v", start), text.size());
    if (!joined.empty()) joined += ' ';
    joined += text.substr(start, end - start);
    at = end;
  }
  joined = drop_control_characters(joined);
  if (joined.empty()) return false;
  s.entry_picker->filter += joined;
  s.entry_picker->cursor = 0;
  return true;
}

bool list_picker_next(ListEditSession& s) {
  if (!s.entry_picker) return false;
  const std::size_t count = list_picker_filtered(*s.entry_picker).size();
  if (s.entry_picker->cursor + 1 < count) ++s.entry_picker->cursor;
  return true;
}

MapEditSession new_map_edit_session(std::string path, std::string label,
                                    std::vector<std::pair<std::string, std::string>> pairs) {
  MapEditSession session;
  session.path = std::move(path);
  session.label = std::move(label);
  session.initial = pairs;
  session.rows = std::move(pairs);
  session.focus = session.rows.empty() ? MapEditorFocus::add : MapEditorFocus::cell;
  return session;
}

bool map_at_table_level(const MapEditSession& s) { return !s.cell_edit && s.delete_confirmation == 2; }

bool map_add_row(MapEditSession& s) {
  if (!map_at_table_level(s)) return false;
  s.rows.emplace_back();
  s.has_selection = true;
  s.selected_index = s.rows.size() - 1;
  s.focus = MapEditorFocus::cell;
  s.focus_row = s.selected_index;
  s.column = 0;
  return true;
}

void map_edit_cell(MapEditSession& s, std::size_t row, std::uint8_t column) {
  if (row >= s.rows.size()) return;
  const std::string& text = column == 0 ? s.rows[row].first : s.rows[row].second;
  s.cell_edit = MapCellEdit{SingleLineInput(text), row, column};
}

bool map_commit_cell_edit(MapEditSession& s) {
  if (!s.cell_edit) return false;
  const MapCellEdit edit = std::move(*s.cell_edit);
  s.cell_edit.reset();
  if (edit.row < s.rows.size()) (edit.column == 0 ? s.rows[edit.row].first : s.rows[edit.row].second) = edit.input.text();
  return true;
}

bool map_cancel_cell_edit(MapEditSession& s) {
  if (!s.cell_edit) return false;
  s.cell_edit.reset();
  return true;
}

std::optional<std::size_t> map_current_row(const MapEditSession& s) {
  if (s.focus == MapEditorFocus::cell && s.focus_row < s.rows.size()) return s.focus_row;
  if (s.has_selection && s.selected_index < s.rows.size()) return s.selected_index;
  return std::nullopt;
}

bool map_ask_delete(MapEditSession& s) {
  if (!map_at_table_level(s)) return false;
  const auto row = map_current_row(s);
  if (!row) return false;
  s.has_selection = true;
  s.selected_index = *row;
  s.delete_confirmation = 0;
  return true;
}

bool map_answer_delete(MapEditSession& s) {
  if (s.delete_confirmation == 2) return false;
  const bool yes = s.delete_confirmation == 1;
  s.delete_confirmation = 2;
  const auto row = map_current_row(s);
  if (!yes || !row) return true;
  s.rows.erase(s.rows.begin() + static_cast<std::ptrdiff_t>(*row));
  if (s.rows.empty()) {
    s.has_selection = false;
    s.focus = MapEditorFocus::add;
    return true;
  }
  s.selected_index = std::min(*row, s.rows.size() - 1);
  s.has_selection = true;
  s.focus = MapEditorFocus::cell;
  s.focus_row = s.selected_index;
  s.column = 0;
  return true;
}

bool map_focus_up(MapEditSession& s) {
  if (!map_at_table_level(s)) return false;
  switch (s.focus) {
    case MapEditorFocus::add: {
      if (s.rows.empty()) return false;
      const std::size_t row = s.has_selection && s.selected_index < s.rows.size() ? s.selected_index : s.rows.size() - 1;
      s.focus = MapEditorFocus::cell;
      s.focus_row = row;
      s.column = 0;
      return true;
    }
    case MapEditorFocus::remove: s.focus = MapEditorFocus::add; return true;
    case MapEditorFocus::keep: s.focus = MapEditorFocus::remove; return true;
    case MapEditorFocus::rollback: s.focus = MapEditorFocus::keep; return true;
    case MapEditorFocus::cell:
      if (s.focus_row == 0) return false;
      --s.focus_row;
      s.column = 0;
      return true;
  }
  return false;
}

bool map_focus_down(MapEditSession& s) {
  if (!map_at_table_level(s)) return false;
  switch (s.focus) {
    case MapEditorFocus::cell:
      if (s.focus_row + 1 < s.rows.size()) {
        ++s.focus_row;
        return true;
      }
      s.has_selection = !s.rows.empty();
      s.selected_index = s.focus_row;
      s.focus = MapEditorFocus::add;
      return true;
    case MapEditorFocus::add: s.focus = MapEditorFocus::remove; return true;
    case MapEditorFocus::remove: s.focus = MapEditorFocus::keep; return true;
    case MapEditorFocus::keep: s.focus = MapEditorFocus::rollback; return true;
    case MapEditorFocus::rollback: return false;
  }
  return false;
}

bool map_focus_left(MapEditSession& s) {
  if (s.cell_edit) return false;
  if (s.delete_confirmation != 2) {
    const bool moved = s.delete_confirmation != 0;
    s.delete_confirmation = 0;
    return moved;
  }
  if (s.focus != MapEditorFocus::cell || s.column == 0) return false;
  s.column = 0;
  return true;
}

bool map_focus_right(MapEditSession& s) {
  if (s.cell_edit) return false;
  if (s.delete_confirmation != 2) {
    const bool moved = s.delete_confirmation != 1;
    s.delete_confirmation = 1;
    return moved;
  }
  if (s.focus != MapEditorFocus::cell || s.column == 1) return false;
  s.column = 1;
  return true;
}

std::size_t map_first_visible_row(const MapEditSession& s) {
  const std::size_t current = map_current_row(s).value_or(0);
  if (s.viewport == 0) return current;
  return current >= s.viewport ? current + 1 - s.viewport : 0;
}

std::expected<std::string, std::string> validate_tui_text(std::string_view path, std::string_view text) {
  const std::string trimmed(base::trim_ascii(text, base::kLineSpace));
  const auto whole_number_up_to = [&](std::uint64_t limit, std::string_view refusal) -> std::expected<std::string, std::string> {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    if (trimmed.empty() || ec != std::errc() || end != trimmed.data() + trimmed.size() || value > limit)
      return std::unexpected(std::string(refusal));
    return std::to_string(value);
  };
  if (path == "tui.editor.command") return trimmed;
  if (path == "tui.sidebar.collapse_threshold" || path == "tui.sidebar.width")
    return whole_number_up_to(65535, "TUI value must be a whole number from 0 to 65535.");
  if (path == "tui.paste.collapse_threshold" || path == "tui.history.max_entries" || path == "tui.copy.size_cap")
    return whole_number_up_to(4294967295u, "TUI value must be a whole number from 0 to 4294967295.");
  return std::unexpected(std::string("TUI setting is not editable as text."));
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> validate_key_value_rows(
    const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> seen;
  for (const auto& [raw_key, value] : rows) {
    const std::string key(base::trim_ascii(raw_key, base::kLineSpace));
    if (key.empty()) {
      if (!base::trim_ascii(value, base::kLineSpace).empty()) return std::unexpected(std::string("Key/value entries need a non-empty key."));
      continue;
    }
    if (!seen.insert(key).second) return std::unexpected("Duplicate key '" + key + "'.");
    out.emplace_back(key, value);
  }
  return out;
}

}  // namespace ow::cli::configurator
