#include "cli/configurator/tui_pane.hpp"

#include <gtest/gtest.h>

#include "cli/configurator/runner.hpp"
#include "cli/configurator/test_layer.hpp"
#include "config/loader/effective/minimize.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;

tk::KeyEvent tui_key(tk::KeyCode code) {
  return tk::KeyEvent{code, tk::KeyModifiers::kNone, tk::KeyEventKind::Press, tk::KeyEventState::kNone};
}

struct TuiPane : ::testing::Test {
  ConfiguratorState state{ConfiguratorDraft::make(testing::valid_layer()), "/x/config.yaml", "/x"};
  EventContext context;
  void SetUp() override {
    state.selected = static_cast<std::size_t>(PaneKind::tui);
    state.pane_focus = true;
  }
  ConfiguratorAction send(const tk::KeyEvent& k) { return handle_terminal_event(state, tk::Event{k}, context); }
  void type(std::string_view text) {
    for (char c : text) send(tui_key(tk::KeyCode::character(static_cast<char32_t>(c))));
  }
  void go_to(std::string_view path) {
    const auto groups = tui_settings_groups(state.draft.authored, 0);
    std::size_t flat = 0;
    for (const auto& group : groups)
      for (const auto& row : group.rows) {
        if (row.path == path) {
          while (state.tui_cursor > flat) send(tui_key(tk::KeyCodeKind::Up));
          while (state.tui_cursor < flat) send(tui_key(tk::KeyCodeKind::Down));
          return;
        }
        ++flat;
      }
    ADD_FAILURE() << "no row " << path;
  }
  std::string value_of(std::string_view path) const {
    for (const auto& group : tui_settings_groups(state.draft.authored, 0))
      for (const auto& row : group.rows)
        if (row.path == path) return row.value;
    return "?";
  }
  std::string status() const { return state.status ? state.status->text : std::string(); }
};

TEST_F(TuiPane, FiveGroupsOfThirtyRowsFromTheDefaults) {
  const auto groups = tui_settings_groups(state.draft.authored, 0);
  std::vector<std::string> titles;
  std::size_t rows = 0;
  for (const auto& g : groups) {
    titles.push_back(g.title);
    rows += g.rows.size();
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Appearance", "Sidebar", "Input", "Behavior", "Animations"}));
  EXPECT_EQ(rows, 30u);
  EXPECT_EQ(value_of("tui.theme-file"), "<default>");
  EXPECT_EQ(value_of("tui.confirm_quit"), "local");
  EXPECT_EQ(value_of("tui.sidebar.width"), "40");
  EXPECT_EQ(value_of("tui.editor.command"), "<unset>");
}

TEST_F(TuiPane, ChoicesCycleInOrderAndFlagsFlip) {
  struct Case {
    std::string_view path;
    std::vector<std::string> values;  // after each activation
  };
  const std::vector<Case> cases = {
      {"tui.theme", {"light", "dark", "auto"}},
      {"tui.alt_screen", {"always", "never", "auto"}},
      {"tui.confirm_quit", {"off", "on", "local"}},
      {"tui.help.default_tier", {"navigation", "advanced", "overview"}},
      {"tui.terminal_bell", {"audible", "off", "auto"}},
      {"tui.density", {"compact", "standard"}},
      {"tui.history.input_history_mode", {"separated", "unified"}},
      {"tui.terminal_titles", {"off", "on"}},
  };
  for (const Case& c : cases) {
    for (const std::string& expected : c.values) {
      ASSERT_TRUE(cycle_tui_setting(state.draft.authored, c.path)) << c.path;
      EXPECT_EQ(value_of(c.path), expected) << c.path;
    }
  }
  config::AuthoredConfig untouched;
  EXPECT_FALSE(cycle_tui_setting(untouched, "tui.theme-file"));
  EXPECT_FALSE(cycle_tui_setting(untouched, "tui.keyboard.commands"));
  EXPECT_FALSE(untouched.tui);
}

TEST_F(TuiPane, NumberEditsKeepTheTrimmedNumberAndRefuseOneOutOfRange) {
  go_to("tui.sidebar.width");
  send(tui_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.tui_text_editor);
  for (int i = 0; i < 4; ++i) send(tui_key(tk::KeyCodeKind::Backspace));
  type("70000");
  send(tui_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "TUI value must be a whole number from 0 to 65535.");
  ASSERT_TRUE(state.tui_text_editor);
  EXPECT_EQ(state.tui_text_editor->input.text(), "70000");
  for (int i = 0; i < 5; ++i) send(tui_key(tk::KeyCodeKind::Backspace));
  type("42");
  send(tui_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "Kept TUI changes.");
  EXPECT_FALSE(state.tui_text_editor);
  ASSERT_TRUE(state.draft.authored.tui);
  EXPECT_EQ(state.draft.authored.tui->sidebar.width, 42);
  // The block is created with the defaults; the writer keeps the ones it always writes.
  const std::string yaml = config::authored_config_to_minimal_yaml(state.draft.authored).value();
  EXPECT_NE(yaml.find("    collapse-threshold: 82\n    width: 42\n"), std::string::npos) << yaml;
  EXPECT_TRUE(state.draft.blocking_texts().empty());

  go_to("tui.editor.command");
  send(tui_key(tk::KeyCodeKind::Enter));
  send(tui_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "No TUI changes to keep.");
  send(tui_key(tk::KeyCodeKind::Enter));
  type("  hx  ");
  send(tui_key(tk::KeyCodeKind::Esc));
  EXPECT_EQ(status(), "Rolled back TUI edit.");
  EXPECT_FALSE(state.draft.authored.tui->editor.command);
}

TEST_F(TuiPane, TheTextRuleOfEachPath) {
  struct Case {
    std::string_view path;
    std::string_view text;
    std::string expected;  // the stored text, or the refusal
    bool kept;
  };
  const std::vector<Case> cases = {
      {"tui.sidebar.width", " 42 ", "42", true},
      {"tui.sidebar.collapse_threshold", "65536", "TUI value must be a whole number from 0 to 65535.", false},
      {"tui.copy.size_cap", "4294967295", "4294967295", true},
      {"tui.history.max_entries", "4294967296", "TUI value must be a whole number from 0 to 4294967295.", false},
      {"tui.paste.collapse_threshold", "-1", "TUI value must be a whole number from 0 to 4294967295.", false},
      {"tui.editor.command", "  code --wait ", "code --wait", true},
      {"tui.editor.command", "   ", "", true},
      {"tui.theme", "dark", "TUI setting is not editable as text.", false},
  };
  for (const Case& c : cases) {
    const auto result = validate_tui_text(c.path, c.text);
    EXPECT_EQ(result.has_value(), c.kept) << c.path << " " << c.text;
    EXPECT_EQ(result ? *result : result.error(), c.expected) << c.path;
  }
  config::TuiConfig block;
  block.editor.command = "vim";
  apply_tui_text(block, "tui.editor.command", "");
  EXPECT_FALSE(block.editor.command);
  apply_tui_text(block, "tui.copy.size_cap", "4294967295");
  EXPECT_EQ(block.copy.size_cap, 4294967295u);
}

TEST_F(TuiPane, TheThemePickerStoresAReferenceAndRefusesABrokenTheme) {
  state.discover_themes = [] {
    std::vector<tui_theme::loader::DiscoveredTheme> found(3);
    found[0].name = "dusk";
    found[0].identity = "ostrawind://themes/dusk.yaml";
    found[0].valid = true;
    found[1].name = "";
    found[1].identity = "/cfg/themes/broken.yaml";
    found[1].source = tui_theme::loader::ThemeSource::user;
    found[2].name = "mine";
    found[2].identity = "/cfg/themes/mine.yaml";
    found[2].source = tui_theme::loader::ThemeSource::user;
    found[2].valid = true;
    return found;
  };
  // A built-in reference with a trailing slash preselects its theme.
  state.draft.authored.tui.emplace().theme_file = "ostrawind://themes/dusk.yaml/";
  go_to("tui.theme-file");
  send(tui_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.tui_theme_picker);
  ASSERT_EQ(state.tui_theme_picker->choices.size(), 4u);
  EXPECT_EQ(state.tui_theme_picker->selected, 1u);
  send(tui_key(tk::KeyCodeKind::Down));
  send(tui_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "Theme '(unknown)' is invalid and cannot be selected.");
  ASSERT_TRUE(state.tui_theme_picker);
  send(tui_key(tk::KeyCodeKind::Down));
  send(tui_key(tk::KeyCodeKind::Down));  // wraps to "Default"
  EXPECT_EQ(state.tui_theme_picker->selected, 0u);
  send(tui_key(tk::KeyCodeKind::Up));  // and back to the last
  send(tui_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "Updated theme file.");
  EXPECT_FALSE(state.tui_theme_picker);
  EXPECT_EQ(state.draft.authored.tui->theme_file, std::optional<std::string>("/cfg/themes/mine.yaml"));
  EXPECT_EQ(state.draft.authored.tui->theme, config::TuiTheme::automatic);

  send(tui_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(state.tui_theme_picker->selected, 3u);
  send(tui_key(tk::KeyCodeKind::Down));
  send(tui_key(tk::KeyCodeKind::Enter));  // "Default" unsets it
  EXPECT_FALSE(state.draft.authored.tui->theme_file);
}

}  // namespace
}  // namespace ow::cli::configurator
