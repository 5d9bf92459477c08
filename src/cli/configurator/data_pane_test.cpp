#include "cli/configurator/data_pane.hpp"

#include <gtest/gtest.h>

#include "cli/configurator/runner.hpp"
#include "cli/configurator/settings_pane.hpp"
#include "cli/configurator/test_layer.hpp"
#include "cli/configurator/window.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;

const std::filesystem::path kDataSnapshots = OW_SOURCE_DIR "/src/cli/configurator/testdata";

tk::KeyEvent press(tk::KeyCode code, std::uint8_t modifiers = tk::KeyModifiers::kNone) {
  return tk::KeyEvent{code, modifiers, tk::KeyEventKind::Press, tk::KeyEventState::kNone};
}
tk::KeyEvent typed(char32_t c) { return press(tk::KeyCode::character(c)); }

struct DataPane : ::testing::Test {
  ConfiguratorState state{ConfiguratorDraft::make(testing::valid_layer()), "/x/config.yaml", "/x"};
  EventContext context;
  void SetUp() override {
    state.selected = static_cast<std::size_t>(PaneKind::data);
    state.pane_focus = true;
  }
  ConfiguratorAction send(const tk::KeyEvent& k) { return handle_terminal_event(state, tk::Event{k}, context); }
  void type(std::string_view text) {
    for (char c : text) send(typed(static_cast<char32_t>(c)));
  }
  void go_to_row(std::size_t row) {
    while (state.data_cursor > row) send(press(tk::KeyCodeKind::Up));
    while (state.data_cursor < row) send(press(tk::KeyCodeKind::Down));
  }
  std::string status() const { return state.status ? state.status->text : std::string(); }
  const config::TelemetryConfig& telemetry() const { return *state.draft.authored.telemetry; }
};

TEST_F(DataPane, RowsGrowWithTheTelemetryBlockAndTheCursorIsClamped) {
  EXPECT_EQ(data_row_count(state.draft.authored), 2u);
  auto groups = data_settings_groups(state.draft.authored, 0);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].title, "Data and telemetry");
  EXPECT_EQ(groups[0].rows[0].value, "on (default)");
  EXPECT_EQ(groups[0].rows[1].value, "off");

  go_to_row(1);
  send(press(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.draft.authored.telemetry);
  EXPECT_EQ(telemetry(), default_telemetry_block());
  EXPECT_EQ(telemetry().endpoint, "http://127.0.0.1:4318");
  EXPECT_EQ(data_row_count(state.draft.authored), 6u);
  go_to_row(5);
  EXPECT_EQ(state.data_cursor, 5u);
  go_to_row(1);
  send(typed(U' '));  // Space toggles too
  EXPECT_FALSE(state.draft.authored.telemetry);
  EXPECT_EQ(state.data_cursor, 1u);
}

TEST_F(DataPane, CrashReportingCyclesThroughUnset) {
  const std::optional<bool> expected[] = {false, true, std::nullopt, false};
  for (const auto& value : expected) {
    send(press(tk::KeyCodeKind::Enter));
    const auto& data = state.draft.authored.data;
    EXPECT_EQ(data ? data->automatic_crash_reporting : std::nullopt, value);
  }
  EXPECT_EQ(data_settings_groups(state.draft.authored, 0)[0].rows[0].value, "off");
  EXPECT_TRUE(state.draft.edited);
}

TEST_F(DataPane, ProtocolAndHeaderValues) {
  state.draft.authored.telemetry = default_telemetry_block();
  go_to_row(2);
  send(press(tk::KeyCodeKind::Enter));
  EXPECT_EQ(telemetry().protocol, config::TelemetryProtocol::grpc);
  const struct {
    std::size_t count;
    std::string_view text;
  } rows[] = {{0, "none"}, {1, "1 header"}, {3, "3 headers"}};
  for (const auto& row : rows) {
    state.draft.authored.telemetry->headers.clear();
    for (std::size_t i = 0; i < row.count; ++i)
      state.draft.authored.telemetry->headers.insert_or_assign("h" + std::to_string(i), "v");
    EXPECT_EQ(data_settings_groups(state.draft.authored, 0)[0].rows[4].value, row.text);
  }
}

TEST_F(DataPane, TheEndpointEditorValidatesKeepsAndRollsBack) {
  state.draft.authored.telemetry = default_telemetry_block();
  go_to_row(3);
  send(press(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.data_text_editor);
  EXPECT_EQ(state.data_text_editor->input.text(), "http://127.0.0.1:4318");
  // Erased to nothing: refused, and the editor stays exactly as typed.
  for (int i = 0; i < 30; ++i) send(press(tk::KeyCodeKind::Backspace));
  send(press(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "Endpoint must not be empty.");
  ASSERT_TRUE(state.data_text_editor);
  EXPECT_EQ(state.data_text_editor->input.text(), "");
  EXPECT_EQ(state.data_text_editor->focus, 0);
  type("not a url");
  send(press(tk::KeyCodeKind::Enter));
  EXPECT_EQ(state.status->kind, StatusKind::error);
  ASSERT_TRUE(state.data_text_editor);
  EXPECT_FALSE(state.draft.edited);
  for (int i = 0; i < 9; ++i) send(press(tk::KeyCodeKind::Backspace));
  type("http://127.0.0.1:5555");
  send(press(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "Kept data changes.");
  EXPECT_FALSE(state.data_text_editor);
  EXPECT_EQ(telemetry().endpoint, "http://127.0.0.1:5555");
  EXPECT_TRUE(state.draft.edited);
}

TEST_F(DataPane, NothingToKeepAndRollbackLeaveTheDraftAlone) {
  state.draft.authored.telemetry = default_telemetry_block();
  go_to_row(5);
  send(press(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.data_text_editor);
  EXPECT_EQ(state.data_text_editor->input.text(), "");  // "<unset>" opens empty
  type("ab");
  send(press(tk::KeyCodeKind::Backspace));
  send(press(tk::KeyCodeKind::Backspace));
  send(press(tk::KeyCodeKind::Down));
  EXPECT_EQ(state.data_text_editor->focus, 1);
  send(press(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "No data changes to keep.");

  send(press(tk::KeyCodeKind::Enter));
  type("svc");
  send(press(tk::KeyCodeKind::Esc));
  EXPECT_EQ(status(), "Rolled back data edit.");
  EXPECT_FALSE(state.data_text_editor);

  send(press(tk::KeyCodeKind::Enter));
  type("svc");
  for (int i = 0; i < 3; ++i) send(press(tk::KeyCodeKind::Down));
  EXPECT_EQ(state.data_text_editor->focus, 2);
  send(press(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "Rolled back data edit.");
  EXPECT_FALSE(state.draft.edited);
  EXPECT_FALSE(telemetry().service_name);

  send(press(tk::KeyCodeKind::Enter));
  type("  svc  ");
  send(press(tk::KeyCodeKind::Enter));
  EXPECT_EQ(telemetry().service_name, "svc");
}

TEST_F(DataPane, HeadersAreEditedInTheirTable) {
  state.draft.authored.telemetry = default_telemetry_block();
  go_to_row(4);
  send(press(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.data_map_editor);
  EXPECT_EQ(state.data_map_editor->focus, MapEditorFocus::add);
  // A value without a key is refused on keep.
  send(typed(U'+'));
  ASSERT_EQ(state.data_map_editor->rows.size(), 1u);
  send(press(tk::KeyCodeKind::Up));
  send(press(tk::KeyCodeKind::Up));
  send(press(tk::KeyCodeKind::Up));
  ASSERT_EQ(state.data_map_editor->focus, MapEditorFocus::cell);
  send(press(tk::KeyCodeKind::Right));
  send(press(tk::KeyCodeKind::Enter));
  type("blue");
  send(press(tk::KeyCodeKind::Enter));
  for (MapEditorFocus f = state.data_map_editor->focus; f != MapEditorFocus::keep; f = state.data_map_editor->focus)
    send(press(tk::KeyCodeKind::Down));
  send(press(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "Key/value entries need a non-empty key.");
  ASSERT_TRUE(state.data_map_editor);
  // Then the key.
  send(press(tk::KeyCodeKind::Up));
  send(press(tk::KeyCodeKind::Up));
  send(press(tk::KeyCodeKind::Up));
  ASSERT_EQ(state.data_map_editor->focus, MapEditorFocus::cell);
  send(press(tk::KeyCodeKind::Left));
  send(press(tk::KeyCodeKind::Enter));
  type("x-team");
  send(press(tk::KeyCodeKind::Enter));
  EXPECT_EQ(state.data_map_editor->rows[0], (std::pair<std::string, std::string>{"x-team", "blue"}));
  // A duplicate key is refused.
  send(typed(U'+'));
  send(press(tk::KeyCodeKind::Enter));
  type("x-team");
  send(press(tk::KeyCodeKind::Enter));
  for (int i = 0; i < 3; ++i) send(press(tk::KeyCodeKind::Down));
  ASSERT_EQ(state.data_map_editor->focus, MapEditorFocus::keep);
  send(press(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "Duplicate key 'x-team'.");
  // Delete that row: the confirmation starts on "No".
  send(typed(U'-'));
  EXPECT_EQ(state.data_map_editor->delete_confirmation, 0);
  send(press(tk::KeyCodeKind::Right));
  send(press(tk::KeyCodeKind::Enter));
  EXPECT_EQ(state.data_map_editor->rows.size(), 1u);
  for (MapEditorFocus f = state.data_map_editor->focus; f != MapEditorFocus::keep; f = state.data_map_editor->focus)
    send(press(tk::KeyCodeKind::Down));
  send(press(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "Kept telemetry headers changes.");
  ASSERT_EQ(telemetry().headers.size(), 1u);
  EXPECT_EQ(telemetry().headers.begin()->second, "blue");
}

TEST_F(DataPane, TheFirstEscOfTheTableOnlyMovesToRollback) {
  state.draft.authored.telemetry = default_telemetry_block();
  go_to_row(4);
  send(press(tk::KeyCodeKind::Enter));
  send(typed(U'+'));
  send(press(tk::KeyCodeKind::Esc));
  ASSERT_TRUE(state.data_map_editor);
  EXPECT_EQ(state.data_map_editor->focus, MapEditorFocus::rollback);
  send(press(tk::KeyCodeKind::Esc));
  EXPECT_FALSE(state.data_map_editor);
  EXPECT_EQ(status(), "Rolled back telemetry headers edit.");
  EXPECT_TRUE(telemetry().headers.empty());
}

TEST_F(DataPane, GoldenScreens) {
  const auto theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  state.draft.authored.telemetry = default_telemetry_block();
  struct Row {
    std::string_view name;
    std::function<void()> setup;
  };
  const Row rows[] = {
      {"data_rows", [&] { go_to_row(3); }},
      {"data_inline_editor_button_focus", [&] {
         go_to_row(5);
         send(press(tk::KeyCodeKind::Enter));
         send(press(tk::KeyCodeKind::Down));
       }},
      {"data_headers_empty", [&] {
         go_to_row(4);
         send(press(tk::KeyCodeKind::Enter));
       }},
      {"data_headers_edit_value", [&] {
         go_to_row(4);
         send(press(tk::KeyCodeKind::Enter));
         send(typed(U'+'));
         send(press(tk::KeyCodeKind::Right));
         send(press(tk::KeyCodeKind::Enter));
       }},
  };
  for (const Row& row : rows) {
    close_transient_editors(state);
    row.setup();
    tk::Buffer buffer(tk::Rect{0, 0, 120, 24});
    render_configurator_frame(buffer, state, theme);
    EXPECT_TRUE(tk::testing::matches_snapshot(buffer, kDataSnapshots / (std::string(row.name) + ".snap"))) << row.name;
  }
}


TEST_F(DataPane, APressOnARowSelectsAndChangesIt) {
  context.frame = tk::Rect{0, 0, 140, 44};
  const WindowGeometry g = window_geometry(context.frame, false);
  // The pane's border, the list's border, the group title: the second row is four rows down.
  const tk::Event press{tk::MouseEvent{tk::MouseEventKind::Down, tk::MouseButton::Left,
                                       static_cast<std::uint16_t>(g.pane.x + 4), static_cast<std::uint16_t>(g.pane.y + 4), 0}};
  EXPECT_EQ(handle_terminal_event(state, press, context), ConfiguratorAction::redraw);
  EXPECT_EQ(state.data_cursor, 1u);
  EXPECT_TRUE(state.draft.authored.telemetry);
  const tk::Event title{tk::MouseEvent{tk::MouseEventKind::Down, tk::MouseButton::Left,
                                       static_cast<std::uint16_t>(g.pane.x + 4), static_cast<std::uint16_t>(g.pane.y + 2), 0}};
  EXPECT_EQ(handle_terminal_event(state, title, context), ConfiguratorAction::ignored);
}

TEST(TuiText, NumberRules) {
  const struct {
    std::string_view path, text;
    std::expected<std::string, std::string> result;
  } rows[] = {
      {"tui.sidebar.width", "70000", std::unexpected(std::string("TUI value must be a whole number from 0 to 65535."))},
      {"tui.sidebar.width", "", std::unexpected(std::string("TUI value must be a whole number from 0 to 65535."))},
      {"tui.sidebar.collapse_threshold", "65535", std::string("65535")},
      {"tui.history.max_entries", " 42 ", std::string("42")},
      {"tui.copy.size_cap", "4294967296",
       std::unexpected(std::string("TUI value must be a whole number from 0 to 4294967295."))},
      {"tui.paste.collapse_threshold", "-1",
       std::unexpected(std::string("TUI value must be a whole number from 0 to 4294967295."))},
      {"tui.editor.command", "  code --wait ", std::string("code --wait")},
      {"tui.editor.command", "", std::string()},
      {"tui.theme", "x", std::unexpected(std::string("TUI setting is not editable as text."))},
  };
  for (const auto& row : rows) EXPECT_EQ(validate_tui_text(row.path, row.text), row.result) << row.path << " " << row.text;
}

TEST(SettingsScreens, GoldenEdgeRows) {
  const auto theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  const auto snap = [&](std::string_view name, std::uint16_t width, std::uint16_t height, const auto& draw) {
    tk::Buffer buffer(tk::Rect{0, 0, width, height});
    draw(buffer);
    EXPECT_TRUE(tk::testing::matches_snapshot(buffer, kDataSnapshots / (std::string(name) + ".snap"))) << name;
  };
  // Two groups, an indented row, and the 30th line selected in a 12-row frame.
  std::vector<SettingsGroup> groups(2);
  groups[0].title = "First";
  for (int i = 0; i < 20; ++i)
    groups[0].rows.push_back(make_settings_row("a.r" + std::to_string(i), "Row " + std::to_string(i), "", SettingsRowKind::text));
  groups[0].rows[1].indent = 2;
  groups[1].title = "Second";
  for (int i = 0; i < 10; ++i)
    groups[1].rows.push_back(make_settings_row("b.r" + std::to_string(i), "More " + std::to_string(i), "", SettingsRowKind::toggle));
  mark_selected_row(groups, true, 26);  // line 29: title, 20 rows, blank, title, 7 rows
  snap("settings_list_scrolled", 40, 12, [&](tk::Buffer& b) { render_settings_list(groups, "Data Settings", b.area(), b, theme); });
  groups.resize(2);
  mark_selected_row(groups, true, 1);
  snap("settings_list_two_groups", 40, 12, [&](tk::Buffer& b) { render_settings_list(groups, "Data Settings", b.area(), b, theme); });

  MapEditSession map = new_map_edit_session("telemetry.headers", "Headers",
                                            {{"a-rather-long-header-name", "a value that runs on"}, {"", ""}});
  for (std::uint16_t width : {30, 20, 10}) {
    std::optional<tk::Position> cursor;
    snap("map_editor_" + std::to_string(width), width, 14, [&](tk::Buffer& b) { render_map_editor(map, b.area(), b, theme, cursor); });
  }

  ListEditSession list = new_list_edit_session("daemon.disabled_tools", "Disabled tools", {});
  list.ordered = true;
  std::optional<tk::Position> cursor;
  snap("list_editor_no_entries", 50, 14, [&](tk::Buffer& b) { render_list_editor(list, b.area(), b, theme, cursor); });
  list.entry_picker = ListPicker{"zzz", {{"gpt-5", "OpenAI"}}, 0};
  snap("list_editor_no_matching_models", 80, 20, [&](tk::Buffer& b) { render_list_editor(list, b.area(), b, theme, cursor); });
}

TEST(EditSessions, MarkSelectedRow) {
  std::vector<SettingsGroup> groups = {{{make_settings_row("a", "A", "", SettingsRowKind::text),
                                         make_settings_row("b", "B", "", SettingsRowKind::text)},
                                        "one"},
                                       {{make_settings_row("c", "C", "", SettingsRowKind::text)}, "two"}};
  EXPECT_EQ(mark_selected_row(groups, true, 7), (RowSelection{true, 2}));
  EXPECT_TRUE(groups[1].rows[0].selected);
  EXPECT_FALSE(groups[0].rows[0].selected);
  EXPECT_EQ(mark_selected_row(groups, false, 1), (RowSelection{false, 1}));
  EXPECT_FALSE(groups[0].rows[1].selected);
  std::vector<SettingsGroup> none;
  EXPECT_EQ(mark_selected_row(none, true, 3), (RowSelection{false, 0}));
}

TEST(EditSessions, ListOperations) {
  ListEditSession one = new_list_edit_session("p", "P", {"only"});
  list_delete_selected(one);
  EXPECT_TRUE(one.entries.empty());
  EXPECT_FALSE(one.has_selection);
  EXPECT_EQ(one.cursor, 0u);
  EXPECT_EQ(list_focus_class(one).focus, ListEditorFocus::add);

  ListEditSession s = new_list_edit_session("p", "P", {"a", "b", "c"});
  list_move_selected_up(s);  // not ordered: nothing
  EXPECT_EQ(s.entries, (std::vector<std::string>{"a", "b", "c"}));
  s.ordered = true;
  list_move_selected_up(s);  // first: nothing
  EXPECT_EQ(s.entries.front(), "a");
  list_move_selected_down(s);
  EXPECT_EQ(s.entries, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(s.selected_index, 1u);
  s.selected_index = 2;
  list_move_selected_down(s);  // last: nothing
  EXPECT_EQ(s.entries.back(), "c");
  EXPECT_EQ(s.row_count(), 3u + 3 + 1 + 2);
  const struct {
    std::size_t cursor;
    ListEditorFocus focus;
  } classes[] = {{2, ListEditorFocus::entry}, {3, ListEditorFocus::add},      {4, ListEditorFocus::remove},
                 {5, ListEditorFocus::move_up}, {6, ListEditorFocus::move_down}, {7, ListEditorFocus::keep},
                 {8, ListEditorFocus::rollback}, {20, ListEditorFocus::rollback}};
  for (const auto& c : classes) {
    s.cursor = c.cursor;
    EXPECT_EQ(list_focus_class(s).focus, c.focus) << c.cursor;
  }
  ListPicker picker{"OPUS", {{"claude-opus", "Big model"}, {"gpt", "the opus of openai"}, {"mini", "small"}}, 0};
  EXPECT_EQ(list_picker_filtered(picker).size(), 2u);
  picker.filter = "";
  EXPECT_EQ(list_picker_filtered(picker).size(), 3u);
}

TEST(EditSessions, MapOperationsAndFocusMoves) {
  MapEditSession s = new_map_edit_session("h", "H", {{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(s.focus, MapEditorFocus::cell);
  EXPECT_FALSE(map_focus_up(s));  // top row
  EXPECT_TRUE(map_focus_down(s));
  EXPECT_EQ(s.focus_row, 1u);
  EXPECT_TRUE(map_focus_down(s));  // last row → Add, marking it
  EXPECT_EQ(s.focus, MapEditorFocus::add);
  EXPECT_EQ(s.selected_index, 1u);
  EXPECT_TRUE(map_focus_up(s));  // back to the marked row's key cell
  EXPECT_EQ(s.focus_row, 1u);
  EXPECT_TRUE(map_focus_right(s));
  EXPECT_EQ(s.column, 1);
  EXPECT_FALSE(map_focus_right(s));
  for (int i = 0; i < 4; ++i) map_focus_down(s);
  EXPECT_EQ(s.focus, MapEditorFocus::rollback);
  EXPECT_FALSE(map_focus_down(s));
  // "No" keeps the row; "Yes" on the last row leaves the focus on Add.
  MapEditSession last = new_map_edit_session("h", "H", {{"a", "1"}});
  ASSERT_TRUE(map_ask_delete(last));
  EXPECT_TRUE(map_answer_delete(last));
  EXPECT_EQ(last.rows.size(), 1u);
  ASSERT_TRUE(map_ask_delete(last));
  EXPECT_TRUE(map_focus_right(last));
  EXPECT_TRUE(map_answer_delete(last));
  EXPECT_TRUE(last.rows.empty());
  EXPECT_EQ(last.focus, MapEditorFocus::add);
  EXPECT_FALSE(map_answer_delete(last));
  EXPECT_EQ(validate_key_value_rows({{"", "x"}}).error(), "Key/value entries need a non-empty key.");
  EXPECT_EQ(validate_key_value_rows({{"k", "1"}, {"k", "2"}}).error(), "Duplicate key 'k'.");
  EXPECT_EQ(*validate_key_value_rows({{"k", ""}}), (std::vector<std::pair<std::string, std::string>>{{"k", ""}}));
}

TEST(EditSessions, LargeDialogArea) {
  EXPECT_EQ(large_dialog_area({0, 0, 100, 30}), (tk::Rect{0, 0, 100, 29}));
  EXPECT_EQ(large_dialog_area({0, 0, 0, 30}), (tk::Rect{0, 0, 0, 0}));
}

}  // namespace
}  // namespace ow::cli::configurator
