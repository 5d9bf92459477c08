#include "cli/configurator/daemon_pane.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/test_temp_dir.hpp"
#include "cli/configurator/data_pane.hpp"
#include "cli/configurator/runner.hpp"
#include "cli/configurator/test_layer.hpp"
#include "cli/configurator/tui_pane.hpp"
#include "cli/configurator/window.hpp"
#include "config/loader/effective/minimize.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;

tk::KeyEvent daemon_key(tk::KeyCode code) {
  return tk::KeyEvent{code, tk::KeyModifiers::kNone, tk::KeyEventKind::Press, tk::KeyEventState::kNone};
}

std::string daemon_value_of(const config::AuthoredConfig& layer, std::string_view path) {
  for (const auto& group : daemon_settings_groups(layer, 0))
    for (const auto& row : group.rows)
      if (row.path == path) return row.value;
  ADD_FAILURE() << "no row " << path;
  return "?";
}

const SettingsRow* daemon_row_of(const std::vector<SettingsGroup>& groups, std::string_view path) {
  for (const auto& group : groups)
    for (const auto& row : group.rows)
      if (row.path == path) return &row;
  return nullptr;
}

struct DaemonPane : ::testing::Test {
  base::TempDir dir;
  ConfiguratorState state{ConfiguratorDraft::make(testing::valid_layer()), dir.path() / "config.yaml", dir.path()};
  EventContext context;
  void SetUp() override {
    state.selected = static_cast<std::size_t>(PaneKind::daemon);
    state.pane_focus = true;
  }
  ConfiguratorAction send(const tk::KeyEvent& k) { return handle_terminal_event(state, tk::Event{k}, context); }
  void type(std::string_view text) {
    for (char c : text) send(daemon_key(tk::KeyCode::character(static_cast<char32_t>(c))));
  }
  void go_to(std::string_view path) {
    std::size_t flat = 0;
    for (const auto& group : daemon_settings_groups(state.draft.authored, 0))
      for (const auto& row : group.rows) {
        if (row.path == path) {
          while (state.daemon_cursor > flat) send(daemon_key(tk::KeyCodeKind::Up));
          while (state.daemon_cursor < flat) send(daemon_key(tk::KeyCodeKind::Down));
          return;
        }
        ++flat;
      }
    ADD_FAILURE() << "no row " << path;
  }
  std::string status() const { return state.status ? state.status->text : std::string(); }
  std::string yaml() const { return config::authored_config_to_minimal_yaml(state.draft.authored).value(); }
};

TEST_F(DaemonPane, ThirteenGroupsOfFortyOneRowsShowTheDefaultsOfAbsentBlocks) {
  const auto groups = daemon_settings_groups(config::AuthoredConfig{}, 0);
  std::vector<std::string> titles;
  std::size_t rows = 0;
  for (const auto& g : groups) {
    titles.push_back(g.title);
    rows += g.rows.size();
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Substitution", "Session", "Permissions", "  Autonomous Config",
                                              "Notifications", "Shell", "Conversations", "Behavior", "Web", "Logging",
                                              "Goal Driver", "Limits", "Manual"}));
  EXPECT_EQ(rows, 41u);
  EXPECT_EQ(daemon_row_count(), 41u);
  const config::AuthoredConfig empty;
  const std::pair<std::string_view, std::string_view> shown[] = {
      {"config_command_substitution", "off"},
      {"daemon.active_session.default_facet", "<unset>"},
      {"daemon.default_permission_matcher", "standard"},
      {"daemon.permissions.secret_words", "<unset>"},
      {"daemon.autonomous.classifier_model", "<fallback>"},
      {"daemon.autonomous.max_consecutive_denials", "3"},
      {"daemon.notifications.auto_drain_notifications", "on"},
      {"daemon.agent_behavior.shell.command", "bash"},
      {"daemon.cache_warming", "when_waiting"},
      {"daemon.spice_level", "1"},
      {"daemon.cache_warming_max_refreshes", "3"},
      {"daemon.cache_warming_max_refreshes_subagent", "1"},
      {"daemon.log_level", "info"},
      {"daemon.goal_driver.max_continuations_per_goal", "50"},
      {"daemon.goal_driver.max_agent_resumes_per_goal", "3"},
      {"daemon.max_tool_turns", "1000"},
      {"daemon.compaction_max_retries", "2"},
      {"daemon.max_concurrent_subagents", "<unset>"},
      {"daemon.hooks", "edit hooks.json manually"},
  };
  for (const auto& [path, value] : shown) EXPECT_EQ(daemon_value_of(empty, path), value) << path;
}

TEST_F(DaemonPane, ActivationsCycleFlipAndStepFromAnAbsentLayer) {
  struct Row {
    std::string_view path;
    std::vector<std::string> values;  // the row's value after each activation
  };
  const Row rows[] = {
      {"config_command_substitution", {"off", "on", "off"}},
      {"daemon.autonomous.max_consecutive_denials", {"4", "5", "6", "7", "8", "9", "10", "10"}},
      {"daemon.default_permission_matcher", {"bypass", "bypass+", "autonomous", "standard"}},
      {"daemon.cache_warming", {"never", "always", "when_waiting"}},
      {"daemon.spice_level", {"2", "0", "1"}},
      {"daemon.log_level", {"debug", "trace", "error", "warn", "info"}},
      {"daemon.send_session_header", {"off", "on"}},
      {"daemon.notifications.auto_drain_notifications", {"off", "on"}},
      {"daemon.notifications.trigger_types", {"job_complete"}},
      {"daemon.web.web_fetch_disallow_http", {"on", "off"}},
      {"daemon.web.https_proxy", {"http://127.0.0.1:8080"}},
      {"daemon.agent_behavior.shell.init_script", {".ostrawind/shell-init.sh"}},
      {"daemon.autonomous.classifier_rules", {"allow low-risk read-only operations"}},
      {"daemon.active_session.default_exec_facet", {"execute"}},
      {"daemon.goal_driver.agent_goal_auto_accept", {"on", "off"}},
  };
  for (const Row& row : rows) {
    config::AuthoredConfig layer;
    for (const std::string& value : row.values) {
      ASSERT_TRUE(activate_settings_row(layer, row.path)) << row.path;
      EXPECT_EQ(daemon_value_of(layer, row.path), value) << row.path;
    }
  }
  // Three activations from unset come back to unset; false and unset both read "off".
  config::AuthoredConfig layer;
  activate_settings_row(layer, "config_command_substitution");
  EXPECT_EQ(layer.config_command_substitution, std::optional<bool>(false));
  activate_settings_row(layer, "config_command_substitution");
  activate_settings_row(layer, "config_command_substitution");
  EXPECT_FALSE(layer.config_command_substitution);
  // Entering autonomous creates its matcher block.
  config::AuthoredConfig matcher;
  for (int i = 0; i < 3; ++i) activate_settings_row(matcher, "daemon.default_permission_matcher");
  EXPECT_TRUE(matcher.autonomous_permission_matcher);
  // The note rows and unknown paths change nothing.
  for (std::string_view path : {"daemon.hooks", "daemon.plugins", "daemon.unknown", "tui.keyboard.commands"}) {
    config::AuthoredConfig untouched;
    EXPECT_FALSE(activate_settings_row(untouched, path)) << path;
    EXPECT_EQ(untouched, config::AuthoredConfig{}) << path;
  }
  // Other panes' paths keep their own rules.
  config::AuthoredConfig others;
  EXPECT_TRUE(activate_settings_row(others, "system_reminders.context-pressure"));
  EXPECT_TRUE(activate_settings_row(others, "updates.automatic_check"));
  EXPECT_TRUE(activate_settings_row(others, "tui.terminal_titles"));
  EXPECT_EQ(others.daemon->system_reminders.disabled, std::vector<std::string>{"context-pressure"});
  EXPECT_EQ(others.updates->automatic_check, std::optional<bool>(false));
  EXPECT_FALSE(others.tui->terminal_titles) << "on by default";
  EXPECT_TRUE(activate_settings_row(others, "data.automatic_crash_reporting"));
  EXPECT_EQ(others.data->automatic_crash_reporting, std::optional<bool>(false));
  EXPECT_FALSE(activate_settings_row(others, "telemetry.protocol")) << "no telemetry block to switch";
  EXPECT_TRUE(activate_settings_row(others, "telemetry.enabled"));
  EXPECT_EQ(others.telemetry, default_telemetry_block());
}

TEST_F(DaemonPane, TheRefreshCountsAreDimmedWhileTheLimitIsOff) {
  config::AuthoredConfig layer;
  const auto dimmed = [&] {
    const auto groups = daemon_settings_groups(layer, 0);
    return std::pair{daemon_row_of(groups, "daemon.cache_warming_max_refreshes")->dimmed,
                     daemon_row_of(groups, "daemon.cache_warming_max_refreshes_subagent")->dimmed};
  };
  EXPECT_EQ(dimmed(), std::pair(false, false));
  activate_settings_row(layer, "daemon.cache_warming_refresh_limit_enabled");
  EXPECT_EQ(dimmed(), std::pair(true, true));
  activate_settings_row(layer, "daemon.cache_warming_refresh_limit_enabled");
  EXPECT_EQ(dimmed(), std::pair(false, false));
}

TEST_F(DaemonPane, TheSuggestedClassifierModelComesFromModelsThenTierGroups) {
  EXPECT_EQ(suggested_classifier_model(state.draft.authored), std::optional<std::string>("tiny"));
  config::AuthoredConfig grouped;
  grouped.modelgroups.insert_or_assign(*core::ModelGroupName::make("ostrawind:default_model_full"),
                                       config::ModelGroupValue{std::vector<std::string>{"acme/big", "acme/small"}});
  EXPECT_EQ(suggested_classifier_model(grouped), std::optional<std::string>("acme/big"));
  grouped.modelgroups.insert_or_assign(*core::ModelGroupName::make("ostrawind:default_model_mini"),
                                       config::ModelGroupValue{std::string("acme/mini")});
  EXPECT_EQ(suggested_classifier_model(grouped), std::optional<std::string>("acme/mini"));
  EXPECT_EQ(suggested_classifier_model(config::AuthoredConfig{}), std::nullopt);
  config::AuthoredConfig none;
  activate_settings_row(none, "daemon.autonomous.classifier_model");
  ASSERT_TRUE(none.autonomous_permission_matcher);
  EXPECT_FALSE(none.autonomous_permission_matcher->classifier_model);
}

TEST_F(DaemonPane, TextRulesRefuseWithTheirMessages) {
  config::AuthoredConfig layer = state.draft.authored;
  layer.modelgroups.insert_or_assign(*core::ModelGroupName::make("fast"), config::ModelGroupValue{std::string("tiny")});
  const std::string classifier =
      "Classifier model must be a configured model name or a model-group reference like @modelgroup:<group> or "
      "@mg:<group>.";
  const struct {
    std::string_view path, text;
    std::optional<std::string> refusal;
  } rows[] = {
      {"daemon.autonomous.max_consecutive_denials", "7", std::nullopt},
      {"daemon.autonomous.max_consecutive_denials", "4294967296", "Daemon value must be a whole number from 0 to 4294967295."},
      {"daemon.cache_warming_max_refreshes", "", "Cache-warming refresh limit must be a whole number of at least 1"},
      {"daemon.cache_warming_max_refreshes_subagent", "0", "Cache-warming refresh limit must be at least 1"},
      {"daemon.max_tool_turns", "", std::nullopt},
      {"daemon.max_tool_turns", "0", std::nullopt},
      {"daemon.max_tool_turns", "abc", "Max tool turns must be a whole number, or empty to use the default (1000)."},
      {"daemon.goal_driver.max_continuations_per_goal", "0", std::nullopt},
      {"daemon.goal_driver.max_continuations_per_goal", "",
       "Max continuations must be a whole number from 0 to 4294967295, or 0 to disable (default 50)."},
      {"daemon.goal_driver.max_agent_resumes_per_goal", "-1",
       "Max agent resumes must be a whole number from 0 to 4294967295, or 0 to disable (default 3)."},
      {"daemon.compaction_max_retries", "x",
       "Compaction retries must be a whole number from 0 to 5, or empty to use the default (2)."},
      {"daemon.compaction_max_retries", "9", std::nullopt},
      {"daemon.max_concurrent_subagents", "1.5",
       "Max concurrent subagents must be a positive whole number, 0, or empty for no limit."},
      {"daemon.max_concurrent_subagents", "0", std::nullopt},
      {"daemon.notifications.trigger_types", "anything, at all", std::nullopt},
      {"daemon.autonomous.classifier_model", "gpt-5", std::nullopt},
      {"daemon.autonomous.classifier_model", "@mg:none", classifier},
      {"daemon.autonomous.classifier_model", "@mg:Bad Name", classifier},
      {"daemon.autonomous.classifier_model", "@modelgroup:fast", std::nullopt},
      {"daemon.autonomous.classifier_model", "mg:ostrawind:default_model_mini", std::nullopt},
      {"daemon.web.https_proxy", "ftp://x", "Proxy URL must be a valid http:// or https:// URL."},
      {"daemon.web.https_proxy", "http://proxy:3128", std::nullopt},
      {"daemon.web.http_proxy", "https://", "Proxy URL must be a valid http:// or https:// URL."},
      {"daemon.web.http_proxy", "", std::nullopt},
      {"daemon.spice_level", "2", "Daemon setting is not editable as text."},
  };
  for (const auto& row : rows)
    EXPECT_EQ(validate_daemon_text(layer, row.path, row.text), row.refusal) << row.path << " " << row.text;
}

TEST_F(DaemonPane, TheWriterStoresUnsetsAndClamps) {
  config::AuthoredConfig layer;
  apply_daemon_text_setting(layer, "daemon.compaction_max_retries", "9");
  EXPECT_EQ(layer.daemon->compaction_max_retries, std::optional<std::uint32_t>(5));
  apply_daemon_text_setting(layer, "daemon.compaction_max_retries", "");
  EXPECT_FALSE(layer.daemon->compaction_max_retries);
  apply_daemon_text_setting(layer, "daemon.max_tool_turns", "250");
  EXPECT_EQ(layer.daemon->max_tool_turns, std::optional<std::uint32_t>(250));
  apply_daemon_text_setting(layer, "daemon.max_tool_turns", "0");
  EXPECT_FALSE(layer.daemon->max_tool_turns);
  apply_daemon_text_setting(layer, "daemon.max_concurrent_subagents", "4");
  EXPECT_EQ(layer.daemon->max_concurrent_subagents, std::optional<std::uint64_t>(4));
  apply_daemon_text_setting(layer, "daemon.max_concurrent_subagents", "0");
  EXPECT_FALSE(layer.daemon->max_concurrent_subagents);
  EXPECT_EQ(daemon_value_of(layer, "daemon.max_concurrent_subagents"), "<unset>");
  apply_daemon_text_setting(layer, "daemon.goal_driver.max_continuations_per_goal", "0");
  EXPECT_EQ(layer.daemon->goal_driver.max_continuations_per_goal, 0u);
  apply_daemon_text_setting(layer, "daemon.cache_warming_max_refreshes", "junk");
  EXPECT_EQ(layer.daemon->cache_warming_max_refreshes, 3u);
  apply_daemon_text_setting(layer, "daemon.notifications.trigger_types", " , a,, b ");
  EXPECT_EQ(layer.notifications->trigger_types, (std::vector<std::string>{"a", "b"}));
  apply_daemon_text_setting(layer, "daemon.active_session.default_facet", "  plan ");
  EXPECT_EQ(layer.active_session->default_facet, std::optional<std::string>("plan"));
  apply_daemon_text_setting(layer, "daemon.active_session.default_facet", "");
  EXPECT_FALSE(layer.active_session->default_facet);
  const config::AuthoredConfig before = layer;
  apply_daemon_text_setting(layer, "daemon.spice_level", "2");
  EXPECT_EQ(layer, before);
}

TEST_F(DaemonPane, TheFacetPickerListsDefaultTheNamesAndAnUnknownCurrentOne) {
  const auto labels = [](const std::vector<OptionEntry>& options) {
    std::vector<std::string> out;
    for (const auto& o : options) out.push_back(o.label);
    return out;
  };
  EXPECT_EQ(labels(facet_picker_options({"plan", "execute", "mine", "plan"}, "")),
            (std::vector<std::string>{"Default / unset", "execute", "mine", "plan"}));
  EXPECT_EQ(labels(facet_picker_options({"plan", "execute"}, "plan")),
            (std::vector<std::string>{"Default / unset", "execute", "plan"}));
  const auto gone = facet_picker_options({"plan"}, "vanished");
  EXPECT_EQ(labels(gone), (std::vector<std::string>{"Default / unset", "plan", "Current (vanished)"}));
  EXPECT_EQ(gone.back().value, "vanished");
  EXPECT_EQ(gone.front().value, "");
}

TEST_F(DaemonPane, DefaultFacetPicksAUserFacetFromTheFacetsFolder) {
  std::filesystem::create_directories(dir.path() / "facets");
  std::ofstream(dir.path() / "facets" / "mine.md") << "---\nname: mine\nostrawind:\n  tools: [grep]\n---\nBody.\n";
  go_to("daemon.active_session.default_facet");
  send(daemon_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.daemon_facet_picker);
  EXPECT_EQ(state.daemon_facet_picker->title, "Select Default facet");
  std::vector<std::string> values;
  for (const auto& o : state.daemon_facet_picker->options) values.push_back(o.value);
  EXPECT_EQ(values, (std::vector<std::string>{"", "execute", "mine", "orchestrate", "plan"}));
  send(daemon_key(tk::KeyCodeKind::Down));
  send(daemon_key(tk::KeyCodeKind::Down));
  send(daemon_key(tk::KeyCodeKind::Enter));
  EXPECT_FALSE(state.daemon_facet_picker);
  EXPECT_EQ(status(), "Updated session facet.");
  EXPECT_EQ(state.draft.authored.active_session->default_facet, std::optional<std::string>("mine"));
  EXPECT_NE(yaml().find("active_session:\n  default_facet: mine\n"), std::string::npos) << yaml();

  // The configured name opens under the cursor; Esc closes without a change.
  send(daemon_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.daemon_facet_picker);
  EXPECT_EQ(state.daemon_facet_picker->cursor, 2u);
  send(daemon_key(tk::KeyCodeKind::Esc));
  EXPECT_EQ(status(), "Closed facet selector.");
  EXPECT_FALSE(state.daemon_facet_picker);
  // "Default / unset" clears it.
  send(daemon_key(tk::KeyCodeKind::Enter));
  send(daemon_key(tk::KeyCodeKind::Home));
  for (int i = 0; i < 3; ++i) send(daemon_key(tk::KeyCodeKind::Up));
  send(daemon_key(tk::KeyCodeKind::Enter));
  EXPECT_FALSE(state.draft.authored.active_session->default_facet);
}

TEST_F(DaemonPane, TheTextEditorKeepsRefusesAndRollsBack) {
  go_to("daemon.max_tool_turns");
  send(daemon_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.daemon_text_editor);
  EXPECT_EQ(state.daemon_text_editor->input.text(), "1000");
  for (int i = 0; i < 4; ++i) send(daemon_key(tk::KeyCodeKind::Backspace));
  type("abc");
  send(daemon_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "Max tool turns must be a whole number, or empty to use the default (1000).");
  ASSERT_TRUE(state.daemon_text_editor);
  EXPECT_EQ(state.daemon_text_editor->input.text(), "abc");
  for (int i = 0; i < 3; ++i) send(daemon_key(tk::KeyCodeKind::Backspace));
  type("12");
  send(daemon_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "Kept daemon changes.");
  EXPECT_EQ(state.draft.authored.daemon->max_tool_turns, std::optional<std::uint32_t>(12));

  go_to("daemon.web.https_proxy");
  send(daemon_key(tk::KeyCodeKind::Enter));
  type("ftp://x");
  send(daemon_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "Proxy URL must be a valid http:// or https:// URL.");
  ASSERT_TRUE(state.daemon_text_editor);
  EXPECT_EQ(state.daemon_text_editor->input.text(), "ftp://x");
  send(daemon_key(tk::KeyCodeKind::Esc));
  EXPECT_EQ(status(), "Rolled back daemon edit.");
  EXPECT_FALSE(state.draft.authored.daemon->web);

  go_to("daemon.autonomous.classifier_rules");
  send(daemon_key(tk::KeyCodeKind::Enter));
  type("x");
  send(daemon_key(tk::KeyCodeKind::Backspace));
  send(daemon_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "No daemon changes to keep.");
}

TEST_F(DaemonPane, SecretWordsAreAddedThroughTheListEditor) {
  go_to("daemon.permissions.secret_words");
  send(daemon_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.daemon_list_editor);
  send(daemon_key(tk::KeyCodeKind::Enter));  // Add: no choices, a text input
  ASSERT_TRUE(state.daemon_list_editor->entry_input);
  type("  alpha ");
  send(daemon_key(tk::KeyCodeKind::Enter));
  EXPECT_FALSE(state.daemon_list_editor->entry_input);
  send(daemon_key(tk::KeyCodeKind::Down));  // Add
  send(daemon_key(tk::KeyCodeKind::Enter));
  EXPECT_TRUE(daemon_text_input(state, "beta"));
  send(daemon_key(tk::KeyCodeKind::Enter));
  // A repeat is dropped, an empty text keeps the input open.
  send(daemon_key(tk::KeyCodeKind::Down));
  send(daemon_key(tk::KeyCodeKind::Enter));
  send(daemon_key(tk::KeyCodeKind::Enter));
  EXPECT_TRUE(state.daemon_list_editor->entry_input);
  type("alpha");
  send(daemon_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(state.daemon_list_editor->entries, (std::vector<std::string>{"alpha", "beta"}));
  // Esc closes an open input first, then the session.
  send(daemon_key(tk::KeyCodeKind::Enter));
  send(daemon_key(tk::KeyCodeKind::Esc));
  EXPECT_FALSE(state.daemon_list_editor->entry_input);
  EXPECT_TRUE(state.daemon_list_editor);
  // Entries, Add, Delete, Keep, Rollback: Keep is two rows below Add.
  send(daemon_key(tk::KeyCodeKind::Down));
  send(daemon_key(tk::KeyCodeKind::Down));
  send(daemon_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "Kept daemon list changes.");
  EXPECT_FALSE(state.daemon_list_editor);
  ASSERT_TRUE(state.draft.authored.permissions);
  EXPECT_EQ(state.draft.authored.permissions->secret_words, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(daemon_value_of(state.draft.authored, "daemon.permissions.secret_words"), "alpha, beta");

  send(daemon_key(tk::KeyCodeKind::Enter));
  send(daemon_key(tk::KeyCodeKind::Esc));
  EXPECT_EQ(status(), "Rolled back daemon list edit.");
  send(daemon_key(tk::KeyCodeKind::Enter));
  for (int i = 0; i < 4; ++i) send(daemon_key(tk::KeyCodeKind::Down));  // Keep, with nothing changed
  send(daemon_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "No daemon list changes to keep.");
}

TEST_F(DaemonPane, DisabledToolsArePickedFromTheBuiltInTools) {
  go_to("daemon.disabled_tools");
  send(daemon_key(tk::KeyCodeKind::Enter));
  send(daemon_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.daemon_list_editor && state.daemon_list_editor->entry_picker);
  for (const auto& [value, description] : state.daemon_list_editor->entry_picker->choices)
    EXPECT_NE(value, "exit_tool") << "a reserved tool is never offered";
  EXPECT_TRUE(daemon_text_input(state, "web  fetch"));
  EXPECT_EQ(state.daemon_list_editor->entry_picker->filter, "web fetch");
  state.daemon_list_editor->entry_picker->filter = "web_fetch";
  send(daemon_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(state.daemon_list_editor->entries, (std::vector<std::string>{"web_fetch"}));
  send(daemon_key(tk::KeyCodeKind::Down));
  send(daemon_key(tk::KeyCodeKind::Down));
  send(daemon_key(tk::KeyCodeKind::Down));
  send(daemon_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "Kept daemon list changes.");
  EXPECT_EQ(state.draft.authored.daemon->disabled_tools, std::vector<std::string>{"web_fetch"});
}

TEST_F(DaemonPane, NoteRowsOnlyExplain) {
  go_to("daemon.hooks");
  send(daemon_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(status(), "Edit this setting manually in the config file.");
  EXPECT_FALSE(state.draft.edited);
  go_to("daemon.plugins");
  send(daemon_key(tk::KeyCodeKind::Enter));
  EXPECT_FALSE(state.draft.edited);
}

TEST_F(DaemonPane, APressOnARowSelectsAndActivatesIt) {
  context.frame = tk::Rect{0, 0, 140, 44};
  const WindowGeometry g = window_geometry(context.frame, !state.pane_focus);
  // The pane's border, the list's border, "Substitution", its row, a blank, "Session", its first row.
  const auto press = [&](std::uint16_t down) {
    return handle_terminal_event(
        state,
        tk::Event{tk::MouseEvent{tk::MouseEventKind::Down, tk::MouseButton::Left, static_cast<std::uint16_t>(g.pane.x + 4),
                                 static_cast<std::uint16_t>(g.pane.y + down), 0}},
        context);
  };
  EXPECT_EQ(press(3), ConfiguratorAction::redraw);
  EXPECT_EQ(state.daemon_cursor, 0u);
  EXPECT_EQ(state.draft.authored.config_command_substitution, std::optional<bool>(false));
  EXPECT_EQ(press(4), ConfiguratorAction::ignored);  // the blank between the groups
  EXPECT_EQ(press(6), ConfiguratorAction::redraw);
  EXPECT_EQ(state.daemon_cursor, 1u);
  EXPECT_TRUE(state.daemon_facet_picker);
}

TEST_F(DaemonPane, APressOnATuiRowSelectsAndActivatesIt) {
  state.selected = static_cast<std::size_t>(PaneKind::tui);
  context.frame = tk::Rect{0, 0, 140, 44};
  const WindowGeometry g = window_geometry(context.frame, !state.pane_focus);
  // "Appearance" is the first line inside the list; "Theme" follows it.
  const tk::Event press{tk::MouseEvent{tk::MouseEventKind::Down, tk::MouseButton::Left,
                                       static_cast<std::uint16_t>(g.pane.x + 4), static_cast<std::uint16_t>(g.pane.y + 3), 0}};
  EXPECT_EQ(handle_terminal_event(state, press, context), ConfiguratorAction::redraw);
  EXPECT_EQ(state.tui_cursor, 0u);
  ASSERT_TRUE(state.draft.authored.tui);
  EXPECT_EQ(state.draft.authored.tui->theme, config::TuiTheme::light);
}

TEST_F(DaemonPane, FramesOfTheListTheFacetPickerAndTheListEditor) {
  const auto theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  const std::filesystem::path snapshots = OW_SOURCE_DIR "/src/cli/configurator/testdata";
  const auto frame = [&](std::string_view name) {
    tk::Buffer buffer(tk::Rect{0, 0, 140, 44});
    render_configurator_frame(buffer, state, theme);
    EXPECT_TRUE(tk::testing::matches_snapshot(buffer, snapshots / (std::string(name) + ".snap"))) << name;
  };
  // The longest label, and the two refresh counts dimmed below the switched-off limit.
  go_to("daemon.cache_warming_refresh_limit_enabled");
  send(daemon_key(tk::KeyCodeKind::Enter));
  go_to("daemon.goal_driver.max_continuations_per_goal");
  frame("daemon_goal_driver_row");
  go_to("daemon.active_session.default_exec_facet");
  send(daemon_key(tk::KeyCodeKind::Enter));
  frame("daemon_facet_picker");
  send(daemon_key(tk::KeyCodeKind::Esc));
  go_to("daemon.permissions.secret_files");
  send(daemon_key(tk::KeyCodeKind::Enter));
  send(daemon_key(tk::KeyCodeKind::Enter));
  type("*.pem");
  frame("daemon_list_add_entry");
}

}  // namespace
}  // namespace ow::cli::configurator
