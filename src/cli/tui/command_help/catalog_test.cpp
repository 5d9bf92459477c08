#include "cli/tui/command_help/catalog.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/tui_keyboard.hpp"

namespace ow::cli::tui::command_help {
namespace {

// The order is the order of lookup and of the help rows; a reordering changes which entry acts.
TEST(CommandCatalog, IdsInOrder) {
  const std::vector<std::string_view> expected{
      "jobs-close",
      "jobs-stop",
      "jobs-copy",
      "jobs-tab",
      "jobs-fold",
      "jobs-card",
      "jobs-header",
      "jobs-search",
      "jobs-channel",
      "jobs-page-up",
      "jobs-page-down",
      "open-help",
      "end-session",
      "detach-session",
      "conversation-scroll-up",
      "conversation-scroll-down",
      "conversation-scroll-top",
      "conversation-scroll-bottom",
      "configurator-next-pane",
      "configurator-previous-pane",
      "configurator-form-save",
      "configurator-mcp-oauth-clear-callback",
      "configurator-save",
      "configurator-close",
      "interrogative-yes",
      "interrogative-no",
      "interrogative-cancel",
      "interrogative-submit",
      "interrogative-next",
      "interrogative-select-previous",
      "interrogative-select-next",
      "interrogative-previous-question",
      "interrogative-next-question",
      "interrogative-previous-question-when-focused",
      "interrogative-next-question-when-focused",
      "interrogative-toggle",
      "interrogative-edit-custom",
      "interrogative-scroll-up",
      "interrogative-scroll-down",
      "interrogative-copy",
      "interrogative-monitor-mode-previous",
      "interrogative-monitor-mode-next",
      "interrogative-toggle-context",
      "configurator-provider-new",
      "configurator-provider-delete",
      "configurator-provider-edit",
      "configurator-provider-rename",
      "configurator-mcp-new",
      "configurator-mcp-delete",
      "configurator-model-group-new",
      "configurator-decisions-new",
      "configurator-decisions-delete",
      "configurator-model-group-delete",
      "configurator-model-group-member-delete",
      "configurator-model-group-move-up",
      "configurator-model-group-move-down",
      "configurator-model-group-edit",
      "configurator-provider-login",
      "configurator-model-toggle",
      "configurator-setting-toggle",
      "configurator-model-discovery-retry",
      "configurator-model-default",
      "configurator-model-edit",
      "configurator-model-add-custom",
      "configurator-model-delete",
      "mapAddRow",
      "mapDeleteRow",
      "plugin-trust-entry-add",
      "plugin-trust-entry-delete",
      "plugin-trust-entry-edit",
      "toggle-sidebar",
      "toggle-sidebar-flags",
      "toggle-sidebar-jobs",
      "toggle-sidebar-todos",
      "submit-prompt",
      "insert-newline",
      "open-editor",
      "enter-navigation",
      "copy-prompt",
      "cut-prompt",
      "local-paste",
      "paste-image",
      "pasted-image-remove",
      "history-search",
      "prompt-permission-typeahead",
      "open-slash-palette",
      "send-to-background",
      "open-file-picker",
      "esc-rewind-picker",
      "model-reasoning-previous",
      "model-reasoning-next",
      "slash-model",
      "slash-facet",
      "slash-permissions",
      "slash-help",
      "slash-rewind",
      "slash-todo",
      "slash-jobs",
      "slash-reset-shell",
      "slash-refresh",
      "slash-quit",
      "slash-detach",
      "slash-version",
      "slash-inputdebug",
      "slash-daemon-reload",
      "conversation-up",
      "conversation-down",
      "conversation-page-up",
      "conversation-page-down",
      "collapse-card",
      "expand-card",
      "copy-card",
      "rewind-card",
      "exit-navigation",
      "help-close",
      "help-next-scope",
      "help-previous-scope",
      "help-page-up",
      "help-page-down",
      "palette-query",
      "palette-backspace",
      "palette-up",
      "palette-down",
      "palette-accept",
      "history-accept",
      "palette-cancel",
      "toggle-file-ignores",
      "slash-lsp",
      "slash-fyi",
      "slash-palette-commands",
      "file-picker-open",
      "history-delete",
      "dialog-up",
      "dialog-down",
      "dialog-accept",
      "dialog-number",
      "dialog-close",
      "dialog-scroll-up",
      "dialog-scroll-down",
      "todo-viewer-previous",
      "todo-viewer-next",
      "todo-viewer-scroll-up",
      "todo-viewer-scroll-down",
      "todo-viewer-copy",
      "todo-viewer-delete",
      "todo-close",
      "license-viewer-previous",
      "license-viewer-next",
      "license-viewer-scroll-up",
      "license-viewer-scroll-down",
      "license-close",
      "session-picker-select",
      "session-picker-cancel",
      "session-picker-show-all",
      "session-picker-up",
      "session-picker-down",
      "session-picker-kill",
      "session-picker-new",
      "session-picker-delete",
      "session-picker-delete-direct",
      "session-picker-search",
      "fenrock-picker-select",
      "fenrock-picker-new-session",
      "fenrock-picker-toggle-mode",
      "fenrock-picker-refresh",
      "fenrock-picker-escape",
      "fenrock-picker-cancel",
      "feedback-open",
      "feedback-cycle-focus",
      "feedback-refresh",
      "feedback-toggle-artifact",
      "feedback-send",
      "feedback-close",
      "prompt-facet-typeahead"};
  std::vector<std::string_view> got;
  for (const TuiCommandAction& action : command_actions()) got.push_back(action.id);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(std::set<std::string_view>(got.begin(), got.end()).size(), got.size()) << "ids are unique";
  for (const TuiCommandAction& action : command_actions()) {
    EXPECT_FALSE(action.label.empty()) << action.id;
    EXPECT_FALSE(action.chords.empty()) << action.id;
    for (CommandScope scope : action.scopes) EXPECT_FALSE(command_scope_label(scope).empty()) << action.id;
  }
}

// Every configurable command the catalog refers to exists in the configuration's table, and the
// catalog expands to exactly that table's defaults.
TEST(CommandCatalog, ConfigurableReferencesUseTheLandedDefaults) {
  const config::TuiKeyboardConfig defaults;
  std::set<std::string_view> referenced;
  for (const TuiCommandAction& action : command_actions()) {
    for (const ChordSpec& spec : action.chords) {
      if (spec.kind != ChordSpec::Kind::configurable) continue;
      referenced.insert(spec.text);
      auto table = config::tui_configurable_command_default_chords(spec.text);
      ASSERT_TRUE(table.has_value()) << spec.text;
      if (action.chords.size() == 1) {
        EXPECT_EQ(command_chords(action, defaults), std::vector<std::string>(table->begin(), table->end()))
            << action.id;
      }
    }
  }
  // 47 of the 48: the session picker's search entry writes its chord as a literal "Ctrl+R".
  EXPECT_EQ(referenced.size(), 47u);
  EXPECT_FALSE(referenced.contains("session-picker-search"));
  const std::vector<std::pair<std::string_view, std::vector<std::string>>> pinned{
      {"open-help", {"Ctrl+/", "F1"}},       {"toggle-sidebar", {"Ctrl+Shift+B", "Ctrl+F1"}},
      {"end-session", {"Ctrl+C"}},           {"insert-newline", {"Shift+Enter", "Alt+Enter"}},
      {"cut-prompt", {"ctrl+shift+y"}},      {"dialog-number", {"1-9"}},
      {"session-picker-search", {"ctrl+r"}}, {"interrogative-next-question-when-focused", {"Ctrl+Right", "Ctrl+Shift+Right"}},
  };
  for (const auto& [id, chords] : pinned) {
    auto table = config::tui_configurable_command_default_chords(id);
    ASSERT_TRUE(table.has_value()) << id;
    EXPECT_EQ(std::vector<std::string>(table->begin(), table->end()), chords) << id;
  }
}

TEST(CommandCatalog, ChordExpansion) {
  const TuiCommandAction* slash = find_command_action("slash-palette-commands");
  ASSERT_NE(slash, nullptr);
  auto chords = command_chords(*slash, {});
  ASSERT_EQ(chords.size(), 13u);
  EXPECT_EQ(chords.front(), "/model");
  EXPECT_EQ(chords.back(), "/daemon-reload");
  EXPECT_EQ(command_chords(*find_command_action("palette-query"), {}), std::vector<std::string>{"text"});

  config::TuiKeyboardConfig keyboard;
  keyboard.commands["end-session"] = config::TuiCommandKeyBinding{{"ctrl+q", "F10"}};
  EXPECT_EQ(command_chords(*find_command_action("end-session"), keyboard), (std::vector<std::string>{"ctrl+q", "F10"}));
  EXPECT_EQ(find_command_action("End-Session"), nullptr) << "ids are case-sensitive";
}

TEST(CommandCatalog, LookupIsExactAndCaseSensitive) {
  const std::pair<std::string_view, bool> rows[] = {
      {"prompt-facet-typeahead", true}, {"jobs-close", true}, {"mapAddRow", true},  {"mapDeleteRow", true},
      {"mapaddrow", false},             {"MapDeleteRow", false}, {"", false},      {"jobs-close ", false},
      {"nope", false},
  };
  for (const auto& [id, found] : rows) {
    const TuiCommandAction* action = find_command_action(id);
    EXPECT_EQ(action != nullptr, found) << "\"" << id << "\"";
    if (action) {
      EXPECT_EQ(action->id, id);
    }
  }
}

TEST(CommandCatalog, KeyLabels) {
  const std::pair<std::string_view, std::string_view> chords[] = {
      {"ctrl+shift+y", "Ctrl+Shift+Y"}, {"Esc Esc", "Esc Esc"}, {"esc  esc", "Esc Esc"}, {"1-9", "1-9"},
      {"c", "C"},                       {"shift+tab", "Shift+Tab"}, {"/model", "/model"},
  };
  for (const auto& [chord, label] : chords) EXPECT_EQ(chord_label(chord), label) << chord;
  EXPECT_EQ(command_key_labels(*find_command_action("palette-query"), {}), std::vector<std::string>{"text"});
  EXPECT_EQ(command_key_labels(*find_command_action("slash-reset-shell"), {}), std::vector<std::string>{"/reset-shell"});
}

}  // namespace
}  // namespace ow::cli::tui::command_help
