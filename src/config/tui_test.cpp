// The `tui` block: reading with its defaults, the dashed keys and the one alias, what the writer
// leaves out, the keyboard check and chord structure, and the lookups the interface uses.
#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "base/record/yaml_writer.hpp"
#include "config/test_support.hpp"
#include "config/tui.hpp"

namespace ow::config::tui_test {
namespace {

const std::string kFiveKeys =
    R"("theme":"auto","alt-screen":"auto","density":"standard","show-all-thinking-blocks":false,)"
    R"("show-system-reminders":false)";

// Each row: a `tui` block in YAML, and its written form (JSON) or the reader's error.
struct Row {
  std::string yaml;
  std::string written;
  std::string error;
};

void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    auto read = read_yaml<TuiConfig>(row.yaml);
    if (!row.error.empty()) {
      EXPECT_EQ(read ? "accepted: " + rl::to_json(*read) : read.error(), row.error) << row.yaml;
      continue;
    }
    ASSERT_TRUE(read) << row.yaml << ": " << read.error();
    EXPECT_EQ(rl::to_json(*read), row.written) << row.yaml;
    EXPECT_EQ(read_yaml<TuiConfig>(rl::to_yaml(*read)), *read) << row.yaml;
  }
}

TEST(TuiBlock, ReadingAndWrittenForm) {
  check_rows({
      {"{}", "{" + kFiveKeys + "}", ""},
      {"{showAllThinkingBlocks: true}",
       R"({"theme":"auto","alt-screen":"auto","density":"standard","show-all-thinking-blocks":true,)"
       R"("show-system-reminders":false})",
       ""},
      {"{showAllThinkingBlocks: true, show-all-thinking-blocks: true}", "", "duplicate field `show-all-thinking-blocks`"},
      // Spellings other than the declared ones are unknown keys.
      {"{minimize-autonomous-permission-cards: true, show_system_reminders: true}", "{" + kFiveKeys + "}", ""},
      {"{minimize_autonomous_permission_cards: true}", "{" + kFiveKeys + R"(,"minimize_autonomous_permission_cards":true})", ""},
      {"{sidebar: {width: 70}}", "{" + kFiveKeys + R"(,"sidebar":{"side":"right","default-state":"open",)"
                                 R"("collapse-threshold":82,"width":70}})",
       ""},
      {"{sidebar: {width: 70000}}", "", "invalid value: integer `70000`, expected u16"},
      {"{sidebar: {side: left}}", "{" + kFiveKeys + R"(,"sidebar":{"side":"left","default-state":"open",)"
                                  R"("collapse-threshold":82,"width":40}})",
       ""},
      {"{confirm-quit: null, theme-file: null, editor: {command: null}}", "{" + kFiveKeys + "}", ""},
      {"{confirm-quit: false}", R"({"theme":"auto","alt-screen":"auto","confirm-quit":false,"density":"standard",)"
                                R"("show-all-thinking-blocks":false,"show-system-reminders":false})",
       ""},
      {"{render-math-as-unicode: true}", "{" + kFiveKeys + "}", ""},
      {"{render-math-as-unicode: false}", "{" + kFiveKeys + R"(,"render-math-as-unicode":false})", ""},
      {"{status-line: [{kind: model}, [cwd, {}]]}",
       "{" + kFiveKeys + R"(,"status-line":[{"kind":"model"},{"kind":"cwd"}]})", ""},
      {"{status-line: [[cwd], [source-control], [facet], [model], [permissions], {kind: context-usage}]}", "{" + kFiveKeys + "}", ""},
      {"{status-line: []}", "{" + kFiveKeys + R"(,"status-line":[]})", ""},
      {"{status-line: [{args: {}}]}", "", "missing field `kind`"},
      {"{status-line: [{kind: clock}]}", "",
       "unknown variant `clock`, expected one of `cwd`, `source-control`, `facet`, `model`, `permissions`, "
       "`context-usage`"},
      {"{status-line: [[]]}", "", "invalid length 0, expected struct TuiStatusLineItem with 2 elements"},
      {"{status-line: [{kind: cwd, args: []}]}", "", "invalid type: sequence, expected struct TuiStatusLineArgs"},
      {"{prompt: {colour: red}, navigation: {}}", "{" + kFiveKeys + "}", ""},
      {"{prompt: 3}", "", "invalid type: integer `3`, expected struct TuiPromptConfig"},
      {"{paste: {collapse-threshold: 10000}}", "{" + kFiveKeys + "}", ""},
      {"{paste: {collapse-threshold: 9999}}", "{" + kFiveKeys + R"(,"paste":{"collapse-threshold":9999}})", ""},
      {"{scroll: {preserve-viewport-on-prompt-accept: true}, mouse: {enabled: false}}",
       "{" + kFiveKeys + R"(,"scroll":{"preserve-viewport-on-prompt-accept":true},"mouse":{"enabled":false}})", ""},
      {"{history: {persist: false}, animations: {terminal-title: false}}",
       "{" + kFiveKeys + R"(,"history":{"persist":false,"max-entries":1000,"input-history-mode":"unified"},)"
                         R"("animations":{"enabled":true,"terminal-title":false}})",
       ""},
      {"{theme: null}", "", "invalid type: null, expected string or map"},
      {"{theme: solarized}", "", "unknown variant `solarized`, expected one of `auto`, `light`, `dark`"},
      {"{terminal-bell: audible, terminal-titles: false, slow-refresh: true, expand-file-edit-cards: false, "
       "show-ignored-files-in-picker: true, help: {default-tier: advanced}, copy: {size-cap: 1}}",
       "{" + kFiveKeys + R"(,"help":{"default-tier":"advanced"},"copy":{"size-cap":1},"terminal-bell":"audible",)"
                         R"("terminal-titles":false,"slow-refresh":true,"expand-file-edit-cards":false,)"
                         R"("show-ignored-files-in-picker":true})",
       ""},
  });
}

TEST(TuiBlock, KeyboardOverrides) {
  check_rows({
      {"{keyboard: {commands: {open-help: F1}}}", "{" + kFiveKeys + R"(,"keyboard":{"commands":{"open-help":["F1"]}}})", ""},
      {"{keyboard: {commands: {submit-prompt: [], open-help: [' ctrl + / ', ctrl-x]}, colour: red}}",
       "{" + kFiveKeys + R"(,"keyboard":{"commands":{"submit-prompt":[],"open-help":[" ctrl + / ","ctrl-x"]}}})", ""},
      {"{keyboard: {commands: {}}}", "{" + kFiveKeys + "}", ""},
      {"{keyboard: {commands: {Open-Help: F1}}}", "", "unknown TUI keyboard command id at tui.keyboard.commands.Open-Help"},
      {"{keyboard: {commands: {open_help: F1}}}", "", "unknown TUI keyboard command id at tui.keyboard.commands.open_help"},
      // The unknown id wins over a malformed chord, whatever their order.
      {"{keyboard: {commands: {open-help: 'ctrl+', nope: F1}}}", "",
       "unknown TUI keyboard command id at tui.keyboard.commands.nope"},
      {"{keyboard: {commands: {open-help: [F1, \"hyper+\\\"q\\\"\\n\"]}}}", "",
       R"(tui.keyboard.commands.open-help: unrecognized chord "hyper+\"q\"\n")"},
      {"{keyboard: {commands: {open-help: 3}}}", "", "data did not match any variant of untagged enum BindingValue"},
      {"{keyboard: {commands: {open-help: [F1, 3]}}}", "", "data did not match any variant of untagged enum BindingValue"},
      {"{keyboard: {commands: {open-help: {a: b}}}}", "", "data did not match any variant of untagged enum BindingValue"},
  });
  auto k = read_yaml<TuiConfig>("{keyboard: {commands: {open-help: F1, submit-prompt: []}}}")->keyboard;
  EXPECT_EQ(*k.binding_for("open-help"), std::vector<std::string>{"F1"});
  EXPECT_TRUE(k.binding_for("submit-prompt")->empty());
  EXPECT_EQ(k.binding_for("end-session"), nullptr);
  EXPECT_FALSE(k.is_default());
  EXPECT_TRUE(TuiKeyboardConfig{}.is_default());
}

TEST(TuiBlock, ChordStructure) {
  for (std::string_view chord : {"Esc", "F1", "Y", "[", "some long text", "Ctrl+Shift+B", "CTRL+a", "cOnTrOl+x",
                                 " alt + enter ", "option+meta+q", "ctrl-y", "Ctrl-Shift-Left", "ctrl+-", "ctrl+page-down",
                                 "shift+tab"})
    EXPECT_TRUE(is_valid_chord_structure(chord)) << chord;
  for (std::string_view chord : {"", "   ", "+", "-", "ctrl+", "+a", "ctrl++", "ctrl++a", "ctrl--x", "a+ctrl",
                                 "hyper+a", "page-down", "1-9", "ctrl+ +a"})
    EXPECT_FALSE(is_valid_chord_structure(chord)) << chord;

  EXPECT_TRUE(tui_command_is_configurable("license-close"));
  EXPECT_FALSE(tui_command_is_configurable("License-close"));
  const auto digits = tui_configurable_command_default_chords("dialog-number");
  ASSERT_TRUE(digits);
  EXPECT_EQ(std::vector<std::string_view>(digits->begin(), digits->end()), std::vector<std::string_view>{"1-9"});
  EXPECT_FALSE(tui_configurable_command_default_chords("nope"));
  for (std::string_view id : {"open-help", "end-session", "toggle-sidebar-jobs", "insert-newline", "copy-card",
                              "palette-accept", "todo-viewer-delete", "interrogative-next-question-when-focused",
                              "session-picker-search", "dialog-number"}) {
    const auto chords = tui_configurable_command_default_chords(id);
    for (std::string_view chord : *chords) EXPECT_EQ(is_valid_chord_structure(chord), chord != "1-9") << id << " " << chord;
  }
}

TEST(TuiBlock, KeyMatchingAndLabels) {
  const TuiKeyboardConfig none;
  auto press = [](std::string key, bool control = false, bool shift = false, bool alt = false) {
    return KeyEvent{std::move(key), control, shift, alt};
  };
  struct MatchRow {
    std::string_view command;
    KeyEvent event;
    bool matches;
  };
  const std::vector<MatchRow> built_in = {
      {"open-help", press("/", true), true},
      {"open-help", press("F1"), true},
      {"open-help", press("f1", false, true), false},
      {"toggle-sidebar", press("b", true, true), true},
      {"insert-newline", press("Enter", false, false, true), true},
      {"interrogative-toggle", press(" "), true},
      {"interrogative-cancel", press("escape"), true},
      {"interrogative-monitor-mode-previous", press("["), true},
      {"dialog-number", press("5"), false},   // a label, not a chord
      {"unknown-command", press("F1"), false},
  };
  for (const MatchRow& row : built_in)
    EXPECT_EQ(key_event_matches_command(row.command, row.event, none), row.matches) << row.command << " " << row.event.key;

  auto keyboard = read_yaml<TuiConfig>(
                      "{keyboard: {commands: {open-help: [ctrl+minus, 'Alt-PageUp', Meta+at, ' ctrl + Plus '], "
                      "submit-prompt: []}}}")
                      ->keyboard;
  const std::vector<MatchRow> overridden = {
      {"open-help", press("-", true), true},
      {"open-help", press("page-up", false, false, true), true},
      {"open-help", press("@", false, false, true), true},
      {"open-help", press("+", true), true},
      {"open-help", press("F1"), false},   // the override replaces the built-in chords
      {"submit-prompt", press("enter"), false},
  };
  for (const MatchRow& row : overridden)
    EXPECT_EQ(key_event_matches_command(row.command, row.event, keyboard), row.matches) << row.command << " " << row.event.key;

  EXPECT_EQ(first_key_label_for_command("open-help", none, "?"), "Ctrl+/");
  EXPECT_EQ(first_key_label_for_command("open-help", keyboard, "?"), "ctrl+minus");
  EXPECT_EQ(first_key_label_for_command("submit-prompt", keyboard, "none"), "none");
  EXPECT_EQ(first_key_label_for_command("unknown", none, "none"), "none");
}

// Every key away from its default, written and read back (JSON and YAML).
TEST(TuiBlock, EveryKeyRoundTrips) {
  TuiConfig t;
  t.theme = TuiTheme::dark;
  t.theme_file = "$USER_DIRECTORY/themes/mine.yaml";
  t.alt_screen = TuiAltScreen::never;
  t.confirm_quit = true;
  t.density = TuiDensity::compact;
  t.show_all_thinking_blocks = t.show_system_reminders = true;
  t.render_math_as_unicode = false;
  t.help.default_tier = TuiHelpTier::navigation;
  t.sidebar = {TuiSidebarSide::left, TuiSidebarDefaultState::collapsed, 100, 55};
  t.scroll.preserve_viewport_on_prompt_accept = true;
  t.mouse.enabled = false;
  t.keyboard.commands.insert_or_assign("copy-card", TuiCommandKeyBinding{{"ctrl+k", "F5"}});
  t.editor.command = "nvim -f";
  t.paste.collapse_threshold = 1;
  t.history = {false, 5, InputHistoryMode::separated};
  t.copy.size_cap = 2;
  t.animations = {false, false};
  t.terminal_bell = TuiTerminalBell::off;
  t.terminal_titles = false;
  t.slow_refresh = t.minimize_autonomous_permission_cards = t.show_ignored_files_in_picker = true;
  t.expand_file_edit_cards = false;
  t.status_line = {{TuiStatusLineKind::context_usage, {}}, {TuiStatusLineKind::context_usage, {}}};
  EXPECT_EQ(rl::to_json(rl::from_json<TuiConfig>(rl::to_json(t))), rl::to_json(t));
  EXPECT_EQ(rl::from_json<TuiConfig>(rl::to_json(t)), t);
  EXPECT_EQ(read_yaml<TuiConfig>(rl::to_yaml(t)), t);
  EXPECT_EQ(read_yaml<TuiConfig>(rl::to_yaml(TuiConfig{})), TuiConfig{});
}

}  // namespace
}  // namespace ow::config::tui_test
