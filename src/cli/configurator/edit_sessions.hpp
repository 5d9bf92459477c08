// Staged edits: a value, a list or a key/value table is edited in a working copy beside the
// value it started from; keeping validates and writes it through the pane's writer, rolling
// back drops it. The panes of the Data, Daemon and MCP categories share these three sessions,
// and the settings rows they are opened from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui_kit/input_event.hpp"
#include "tui_kit/widgets/text_input.hpp"

namespace ow::cli::configurator {

enum class SettingsRowKind : std::uint8_t { choice = 0, toggle = 1, text = 2, number = 3, list = 4, map = 5, note = 6 };
// "selector", "on/off", "text", "number", "list", "key/value", "manual".
std::string_view row_kind_name(SettingsRowKind kind);

struct SettingsRow {
  std::string path;
  std::string label;
  std::string value;
  std::size_t indent = 0;
  bool selected = false;
  bool dimmed = false;
  SettingsRowKind kind = SettingsRowKind::note;
};
SettingsRow make_settings_row(std::string path, std::string label, std::string value, SettingsRowKind kind);

struct SettingsGroup {
  std::vector<SettingsRow> rows;
  std::string title;
};

struct RowSelection {
  bool has_selection = false;
  std::size_t index = 0;
  friend bool operator==(const RowSelection&, const RowSelection&) = default;
};
// Marks exactly one row across all groups (the index clamped to the last row), or none.
RowSelection mark_selected_row(std::vector<SettingsGroup>& groups, bool has_selection, std::size_t index);

// A single-line input that remembers the text it was opened with.
struct SingleLineInput {
  ::ow::tui::TextInput input;
  std::string opened_with;
  bool digits_only = false;

  explicit SingleLineInput(std::string text = {}, bool digits = false)
      : input(text), opened_with(std::move(text)), digits_only(digits) {}
  const std::string& text() const { return input.value(); }
  bool changed() const { return input.value() != opened_with; }
  // Editing keys (characters, Backspace, Delete, Left, Right, Home, End); false for others.
  bool handle_key(const ::ow::tui::KeyEvent& key);
  // Typed or pasted text without control characters (digits only for a number input).
  bool insert_text(std::string_view text);
};

// One open single-line editor of a text or number row.
struct InlineValueEdit {
  std::string path;
  std::string label;
  SingleLineInput input;
  std::uint8_t focus = 0;  // 0 the input, 1 Keep, 2 Rollback
  SettingsRowKind kind = SettingsRowKind::text;
};
InlineValueEdit open_inline_value_edit(const SettingsRow& row);
// What a key does to an open inline editor: Up and Down move the focus (input, Keep, Rollback),
// Esc or Enter on Rollback rolls back, Enter elsewhere asks to keep, the page, tab and function
// keys are left to others, and the rest goes to the input.
enum class InlineEditAction : std::uint8_t { handled = 0, rollback = 1, commit = 2, unused = 3 };
InlineEditAction inline_edit_key(InlineValueEdit& editor, const ::ow::tui::KeyEvent& key);

// The focus of a list session, by row class.
enum class ListEditorFocus : std::uint8_t { entry = 0, add = 1, remove = 2, move_up = 3, move_down = 4, keep = 5, rollback = 6 };

struct ListPicker {
  std::string filter;
  std::vector<std::pair<std::string, std::string>> choices;  // (value, description)
  std::size_t cursor = 0;
};

struct ListEditSession {
  bool has_selection = false;
  std::size_t selected_index = 0;
  std::string path;
  std::string label;
  std::vector<std::string> initial;
  std::vector<std::string> entries;
  std::vector<std::string> excluded;
  std::optional<SingleLineInput> entry_input;
  std::optional<ListPicker> entry_picker;
  std::size_t cursor = 0;
  std::size_t viewport = 5;
  bool ordered = false;
  bool deletable = true;
  bool allow_repeats = false;

  std::size_t row_count() const;
  bool changed() const { return entries != initial; }
};
ListEditSession new_list_edit_session(std::string path, std::string label, std::vector<std::string> entries,
                                      std::size_t viewport = 5);
struct ListFocus {
  ListEditorFocus focus = ListEditorFocus::entry;
  std::size_t entry = 0;
  friend bool operator==(const ListFocus&, const ListFocus&) = default;
};
ListFocus list_focus_class(const ListEditSession& session);
void list_delete_selected(ListEditSession& session);
void list_move_selected_up(ListEditSession& session);
void list_move_selected_down(ListEditSession& session);
bool list_entry_editor_key(ListEditSession& session, const ::ow::tui::KeyEvent& key);
bool list_picker_next(ListEditSession& session);
std::vector<std::pair<std::string, std::string>> list_picker_filtered(const ListPicker& picker);
// The cursor over the session's rows; landing on an entry selects it. While an entry editor is
// open the moves are the editor's. Whether the cursor moved.
bool members_editor_next_row(ListEditSession& session);
bool members_editor_previous_row(ListEditSession& session);
// Add: a picker over the choices (value, description), or an empty text input without any.
void members_editor_open_inline(ListEditSession& session, std::vector<std::pair<std::string, std::string>> choices);
bool members_editor_close_inline(ListEditSession& session);
// Takes the input's trimmed text or the picker's choice: an empty text or no choice keeps the
// editor open; a repeat (or an excluded value) is dropped unless repeats are allowed. The
// appended entry becomes the selection and the cursor. Whether an editor was open.
bool members_editor_confirm_inline(ListEditSession& session);
// Typed or pasted text for the open entry editor: the input takes it as it is, the picker's
// filter with its words joined by single spaces.
bool members_editor_text_input(ListEditSession& session, std::string_view text);
std::optional<std::string> list_picker_choice(const ListPicker& picker);

enum class MapEditorFocus : std::uint8_t { cell = 0, add = 1, remove = 2, keep = 3, rollback = 4 };

struct MapCellEdit {
  SingleLineInput input;
  std::size_t row = 0;
  std::uint8_t column = 0;  // 0 key, 1 value
};

struct MapEditSession {
  bool has_selection = false;
  std::size_t selected_index = 0;
  std::string path;
  std::string label;
  std::vector<std::pair<std::string, std::string>> initial;
  std::vector<std::pair<std::string, std::string>> rows;
  std::optional<MapCellEdit> cell_edit;
  MapEditorFocus focus = MapEditorFocus::add;
  std::uint8_t column = 0;
  std::size_t focus_row = 0;
  std::size_t viewport = 4;
  std::uint8_t delete_confirmation = 2;  // 2 closed, 0 "No" focused, 1 "Yes" focused

  bool changed() const { return rows != initial; }
};
MapEditSession new_map_edit_session(std::string path, std::string label,
                                    std::vector<std::pair<std::string, std::string>> pairs);
bool map_at_table_level(const MapEditSession& session);
bool map_add_row(MapEditSession& session);
void map_edit_cell(MapEditSession& session, std::size_t row, std::uint8_t column);
bool map_commit_cell_edit(MapEditSession& session);
bool map_cancel_cell_edit(MapEditSession& session);
std::optional<std::size_t> map_current_row(const MapEditSession& session);
bool map_ask_delete(MapEditSession& session);
bool map_answer_delete(MapEditSession& session);
bool map_focus_up(MapEditSession& session);
bool map_focus_down(MapEditSession& session);
bool map_focus_left(MapEditSession& session);
bool map_focus_right(MapEditSession& session);
// What a key does to an open key/value table: cell edits, the add and delete commands, the
// delete confirmation and the focus moves are handled here; Enter on Keep Changes asks to keep,
// Enter on Rollback or Esc (the second Esc when `esc_moves_to_rollback`) asks to roll back.
enum class MapEditAction : std::uint8_t { handled = 0, keep = 1, rollback = 2, unused = 3 };
MapEditAction map_edit_key(MapEditSession& session, const ::ow::tui::KeyEvent& key, bool esc_moves_to_rollback);
// The first row the table shows: it keeps the current row inside the viewport.
std::size_t map_first_visible_row(const MapEditSession& session);

// The TUI pane's text rule for a path: the trimmed text to store (empty unsets), or the refusal.
std::expected<std::string, std::string> validate_tui_text(std::string_view path, std::string_view text);

// The pairs to store, keys trimmed and values as typed, in row order; a row with neither key nor
// value is skipped. The refusal of the first row without a key, or with a key seen before.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> validate_key_value_rows(
    const std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace ow::cli::configurator
