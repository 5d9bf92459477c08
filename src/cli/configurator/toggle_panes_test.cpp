#include "cli/configurator/toggle_panes.hpp"

#include <gtest/gtest.h>

#include "cli/configurator/runner.hpp"
#include "cli/configurator/test_layer.hpp"
#include "cli/configurator/window.hpp"
#include "config/loader/effective/minimize.hpp"
#include "config/daemon.hpp"
#include "config/reminder_catalog.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;

tk::KeyEvent switch_key(tk::KeyCode code) {
  return tk::KeyEvent{code, tk::KeyModifiers::kNone, tk::KeyEventKind::Press, tk::KeyEventState::kNone};
}

struct TogglePanes : ::testing::Test {
  ConfiguratorState state{ConfiguratorDraft::make(testing::valid_layer()), "/x/config.yaml", "/x"};
  EventContext context;
  void open(PaneKind pane) {
    state.selected = static_cast<std::size_t>(pane);
    state.pane_focus = true;
  }
  ConfiguratorAction send(const tk::KeyEvent& k) { return handle_terminal_event(state, tk::Event{k}, context); }
  void go_to_row(std::size_t& cursor, std::size_t row) {
    while (cursor > row) send(switch_key(tk::KeyCodeKind::Up));
    while (cursor < row) send(switch_key(tk::KeyCodeKind::Down));
  }
  std::string screen() {
    tk::Buffer buffer(tk::Rect{0, 0, 120, 40});
    render_configurator_frame(buffer, state,
                              tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor));
    return tk::testing::to_snapshot(buffer);
  }
  const std::vector<std::string>& disabled() const { return state.draft.authored.daemon->system_reminders.disabled; }
};

std::size_t reminder_row(const config::AuthoredConfig& layer, std::string_view id) {
  const auto rows = reminder_settings_groups(layer, 0).front().rows;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (reminder_id_of_path(rows[i].path) == id) return i;
  ADD_FAILURE() << "no row for " << id;
  return 0;
}

TEST_F(TogglePanes, RemindersAreEveryCatalogueEntrySortedByLabel) {
  const auto groups = reminder_settings_groups(state.draft.authored, 0);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].title, "System reminders");
  const auto& rows = groups[0].rows;
  ASSERT_EQ(rows.size(), config::system_reminder_definitions().size());
  EXPECT_EQ(rows.size(), 23u);
  EXPECT_EQ(rows.front().label, "Compaction continuation");
  EXPECT_EQ(rows.back().label, "Working directory deleted");
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].label, rows[i].label);
  for (const auto& row : rows) {
    EXPECT_TRUE(row.path.starts_with("system_reminders.")) << row.path;
    EXPECT_EQ(row.value, "enabled") << row.path;
  }
}

TEST_F(TogglePanes, ActivatingAReminderFlipsItInTheSortedDisabledList) {
  open(PaneKind::reminders);
  // An existing list out of order with a duplicate: the first change leaves it sorted and unique.
  state.draft.authored.daemon.emplace().system_reminders.disabled = {"session-resumed", "goal-reminder", "goal-reminder"};
  go_to_row(state.reminders_cursor, reminder_row(state.draft.authored, "context-pressure"));
  EXPECT_NE(screen().find("Status: Enabled"), std::string::npos);
  send(switch_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(disabled(), (std::vector<std::string>{"context-pressure", "goal-reminder", "session-resumed"}));
  const std::string yaml = config::authored_config_to_minimal_yaml(state.draft.authored).value();
  EXPECT_NE(yaml.find("daemon:\n  system_reminders:\n    disabled:\n      - context-pressure\n      - goal-reminder\n"),
            std::string::npos)
      << yaml;
  EXPECT_TRUE(state.draft.edited);
  const std::string shown = screen();
  EXPECT_NE(shown.find("Status: Disabled"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Identifier: context-pressure"), std::string::npos) << shown;
  send(switch_key(tk::KeyCode::character(U' ')));
  EXPECT_EQ(disabled(), (std::vector<std::string>{"goal-reminder", "session-resumed"}));
  EXPECT_NE(screen().find("Status: Enabled"), std::string::npos);
}

TEST_F(TogglePanes, AReminderOutsideTheCatalogueChangesNothing) {
  config::AuthoredConfig layer;
  EXPECT_FALSE(toggle_reminder(layer, "no-such-reminder"));
  EXPECT_FALSE(layer.daemon);
  EXPECT_TRUE(toggle_reminder(layer, "goal-reminder"));
  ASSERT_TRUE(layer.daemon);
  EXPECT_EQ(layer.daemon->system_reminders.disabled, std::vector<std::string>{"goal-reminder"});
  EXPECT_EQ(reminder_id_of_path("goal-reminder"), "goal-reminder");
}

TEST_F(TogglePanes, UpdatesSettingsCycleThroughUnset) {
  struct Step {
    std::string_view path;
    std::string check;
    std::string channel;
  };
  // From an absent block: each activation of a row, then both row values.
  const std::vector<Step> steps = {
      {"updates.automatic_check", "off", "latest (default)"}, {"updates.automatic_check", "on", "latest (default)"},
      {"updates.automatic_check", "on (default)", "latest (default)"}, {"updates.channel", "on (default)", "latest"},
      {"updates.channel", "on (default)", "stable"},          {"updates.channel", "on (default)", "latest (default)"},
  };
  config::AuthoredConfig layer;
  const auto before = updates_settings_groups(layer, 0).front().rows;
  EXPECT_EQ(before[0].value, "on (default)");
  EXPECT_EQ(before[1].value, "latest (default)");
  for (const Step& step : steps) {
    ASSERT_TRUE(cycle_updates_setting(layer, step.path));
    const auto rows = updates_settings_groups(layer, 0).front().rows;
    EXPECT_EQ(rows[0].value, step.check) << step.path;
    EXPECT_EQ(rows[1].value, step.channel) << step.path;
  }
  EXPECT_FALSE(cycle_updates_setting(layer, "updates.other"));
}

TEST_F(TogglePanes, TheFirstUpdatesActivationCreatesTheBlockWithTheCheckOff) {
  open(PaneKind::updates);
  EXPECT_NE(screen().find("on (default)"), std::string::npos);
  send(switch_key(tk::KeyCodeKind::Enter));
  ASSERT_TRUE(state.draft.authored.updates);
  EXPECT_EQ(state.draft.authored.updates->automatic_check, std::optional<bool>(false));
  EXPECT_FALSE(state.draft.authored.updates->channel);
  send(switch_key(tk::KeyCodeKind::Down));
  send(switch_key(tk::KeyCodeKind::Down));  // stays on the last row
  EXPECT_EQ(state.updates_cursor, 1u);
  send(switch_key(tk::KeyCodeKind::Enter));
  EXPECT_EQ(state.draft.authored.updates->channel, config::UpdateChannel::latest);
  EXPECT_TRUE(state.draft.blocking_texts().empty());
  const std::string yaml = config::authored_config_to_minimal_yaml(state.draft.authored).value();
  EXPECT_NE(yaml.find("updates:\n  automatic_check: false\n  channel: latest\n"), std::string::npos) << yaml;
}

}  // namespace
}  // namespace ow::cli::configurator
