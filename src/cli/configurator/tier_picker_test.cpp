#include "cli/configurator/tier_picker.hpp"

#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"
#include "cli/configurator/runner.hpp"
#include "cli/configurator/test_layer.hpp"
#include "cli/configurator/window.hpp"
#include "config/model_groups.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;

std::optional<std::string> tier_group_value(const config::AuthoredConfig& layer, std::string_view name) {
  for (const auto& [key, value] : layer.modelgroups)
    if (key.as_str() == name) {
      if (const auto* single = std::get_if<std::string>(&value.v)) return *single;
      return "<list>";
    }
  return std::nullopt;
}

struct DefaultTiers : ::testing::Test {
  base::TempDir dir;
  ConfiguratorState state{ConfiguratorDraft::make(testing::responses_layer(testing::kReasoningModels)), dir.path() / "config.yaml",
                          dir.path()};
  EventContext context;
  ConfiguratorAction send(const tk::KeyEvent& k) { return handle_terminal_event(state, tk::Event{k}, context); }
  ConfiguratorAction key(tk::KeyCodeKind kind) { return send(testing::press(tk::KeyCode{kind})); }
  void type(std::string_view text) {
    for (char c : text) send(testing::press(tk::KeyCode::character(static_cast<char32_t>(c))));
  }
  std::string status() const { return state.status ? state.status->text : ""; }
};

TEST_F(DefaultTiers, TheTierCursorWraps) {
  struct Row {
    std::size_t from;
    int delta;
    std::size_t to;
  };
  for (const Row& row : {Row{0, -1, 2}, Row{2, +1, 0}, Row{1, +1, 2}, Row{1, -1, 0}, Row{0, +4, 1}}) {
    ASSERT_TRUE(open_default_tier_dialog(state, "tiny", true));
    state.tier_picker->cursor = row.from;
    move_tier_cursor(state, row.delta);
    EXPECT_EQ(state.tier_picker->cursor, row.to) << row.from << " " << row.delta;
  }
}

TEST_F(DefaultTiers, AModelWithoutReasoningIsWrittenAtOnce) {
  ASSERT_TRUE(open_default_tier_dialog(state, "small", true));
  key(tk::KeyCodeKind::Down);
  key(tk::KeyCodeKind::Enter);
  EXPECT_FALSE(state.tier_picker);
  EXPECT_FALSE(state.effort_picker);
  EXPECT_EQ(tier_group_value(state.draft.authored, config::kTierRootMini), "small");
  EXPECT_EQ(status(), "Selected small as the mini default.");
  EXPECT_EQ(state.status->kind, StatusKind::success);
  EXPECT_TRUE(state.draft.edited);
  // The legacy block is never written.
  EXPECT_FALSE(state.draft.authored.defaults.mini);
}

TEST_F(DefaultTiers, AnEffortModelGoesThroughTheEffortStep) {
  struct Row {
    std::size_t downs;
    std::string selector;
  };
  for (const Row& row : {Row{2, "deep(high)"}, Row{0, "deep"}, Row{1, "deep(low)"}}) {
    ASSERT_TRUE(open_default_tier_dialog(state, "deep", true));
    key(tk::KeyCodeKind::Enter);
    ASSERT_TRUE(state.effort_picker);
    EXPECT_EQ(state.effort_picker->choices, (std::vector<std::string>{"Default", "low", "high"}));
    EXPECT_EQ(effort_picker_view(state)->title, "Set deep as full default. Choose effort:");
    EXPECT_FALSE(tier_group_value(state.draft.authored, config::kTierRootFull) == row.selector) << "written too early";
    for (std::size_t i = 0; i < row.downs; ++i) key(tk::KeyCodeKind::Down);
    key(tk::KeyCodeKind::Enter);
    EXPECT_FALSE(state.effort_picker);
    EXPECT_EQ(tier_group_value(state.draft.authored, config::kTierRootFull), row.selector);
    EXPECT_EQ(status(), "Selected " + row.selector + " as the full default.");
  }
}

TEST_F(DefaultTiers, RefusalsAndEsc) {
  EXPECT_FALSE(open_default_tier_dialog(state, "tiny", false));
  EXPECT_EQ(status(), "Enable the model before making it a default.");
  EXPECT_EQ(state.status->kind, StatusKind::warning);
  EXPECT_FALSE(state.tier_picker);

  ASSERT_TRUE(open_default_tier_dialog(state, "deep", true));
  key(tk::KeyCodeKind::Esc);
  EXPECT_FALSE(state.tier_picker);
  EXPECT_FALSE(state.draft.edited);
  EXPECT_TRUE(state.draft.authored.modelgroups.empty());
}

TEST_F(DefaultTiers, SetTierDefaultByIndexWritesAndRemovesTheReservedGroup) {
  set_tier_default_by_index(state, 2, "tiny");
  EXPECT_EQ(tier_group_value(state.draft.authored, config::kTierRootNano), "tiny");
  set_tier_default_by_index(state, 2, std::nullopt);
  EXPECT_FALSE(tier_group_value(state.draft.authored, config::kTierRootNano));
  set_tier_default_by_index(state, 3, "tiny");
  EXPECT_TRUE(state.draft.authored.modelgroups.empty());
}

TEST(DefaultTierSaveCheck, AsksOnlyWhenMoreThanOneModelCouldServe) {
  base::TempDir dir;
  ConfiguratorState one(ConfiguratorDraft::make(testing::valid_layer()), dir.path() / "c.yaml", dir.path());
  EXPECT_EQ(first_tier_needing_choice(one.draft), std::nullopt);
  EXPECT_TRUE(request_save(one));
  EXPECT_FALSE(one.tier_search_picker);

  ConfiguratorState two(ConfiguratorDraft::make(testing::responses_layer(testing::kReasoningModels)), dir.path() / "c.yaml",
                        dir.path());
  EXPECT_EQ(first_tier_needing_choice(two.draft), ModelTier::full);
  EXPECT_FALSE(request_save(two));
  ASSERT_TRUE(two.tier_search_picker);
  EXPECT_EQ(two.tier_search_picker->tier, ModelTier::full);
  EXPECT_EQ(two.status->text,
            "Choose a full default before saving; it is stored as the model group `ostrawind:default_model_full`.");
  EXPECT_EQ(two.status->kind, StatusKind::info);

  // A legacy choice is the layer's own too.
  two.tier_search_picker.reset();
  two.draft.authored.defaults.full = "tiny";
  two.draft.mark_edited();
  EXPECT_NE(first_tier_needing_choice(two.draft), ModelTier::full);
}

TEST_F(DefaultTiers, ChoosingInTheSearchPickerLetsTheSaveGoOn) {
  EXPECT_EQ(send(testing::press(tk::KeyCode::character(U's'), tk::KeyModifiers::kCtrl)), ConfiguratorAction::redraw);
  ASSERT_TRUE(state.tier_search_picker);
  type("tin");
  ASSERT_EQ(tier_search_choice(*state.tier_search_picker), std::optional<std::string>("tiny"));
  EXPECT_EQ(key(tk::KeyCodeKind::Enter), ConfiguratorAction::save) << status();
  EXPECT_EQ(tier_group_value(state.draft.authored, config::kTierRootFull), "tiny");

  // An effort model stops at the effort step; the next Ctrl+S saves.
  state.draft.authored.modelgroups.erase(*core::ModelGroupName::make(config::kTierRootFull));
  state.draft.mark_edited();
  send(testing::press(tk::KeyCode::character(U's'), tk::KeyModifiers::kCtrl));
  type("deep");
  EXPECT_EQ(key(tk::KeyCodeKind::Enter), ConfiguratorAction::redraw);
  ASSERT_TRUE(state.effort_picker);
  key(tk::KeyCodeKind::Enter);
  EXPECT_EQ(send(testing::press(tk::KeyCode::character(U's'), tk::KeyModifiers::kCtrl)), ConfiguratorAction::save);
}

TierSearchPicker tier_picker_of(std::size_t count) {
  TierSearchPicker picker;
  for (std::size_t i = 0; i < count; ++i)
    picker.candidates.push_back({"model-" + std::to_string(i), i % 2 ? "openai" : "acme", "other", i == 3});
  return picker;
}

TEST(TierSearch, MatchesInLowerCaseAndKeepsTheCursorVisible) {
  TierSearchPicker picker = tier_picker_of(12);
  for (char c : std::string_view("OpenAI")) tier_search_type_char(picker, static_cast<char32_t>(c));
  EXPECT_EQ(tier_search_visible(picker).size(), 6u);
  tier_search_type_char(picker, U'\x7f');
  tier_search_type_char(picker, U'\u0085');
  EXPECT_EQ(picker.search, "OpenAI");
  tier_search_backspace(picker);
  EXPECT_EQ(picker.search, "OpenA");

  struct Row {
    std::size_t cursor;
    std::size_t offset;
  };
  TierSearchPicker all = tier_picker_of(12);
  for (const Row& row : {Row{0, 0}, Row{7, 0}, Row{8, 1}, Row{9, 2}, Row{11, 4}}) {
    tier_search_set_cursor(all, row.cursor);
    const TierSearchView view = tier_search_view(all);
    EXPECT_EQ(view.offset, row.offset) << row.cursor;
    EXPECT_EQ(view.candidates.size(), 8u);
    EXPECT_TRUE(view.candidates[row.cursor - row.offset].selected);
  }
  tier_search_set_cursor(all, 40);
  EXPECT_EQ(all.cursor, 11u);
  tier_search_down(all);
  EXPECT_EQ(all.cursor, 11u);
}

TEST_F(DefaultTiers, NewCandidatesKeepTheChosenName) {
  open_tier_search_picker(state, ModelTier::full);
  tier_search_set_cursor(*state.tier_search_picker, 2);
  const auto chosen = tier_search_choice(*state.tier_search_picker);
  ASSERT_TRUE(chosen);
  // A model arriving ahead of it moves it down one place.
  state.draft.authored =
      testing::responses_layer("  aaa: {provider: acme, provider_name: aaa-1, class: full, context_window: 1000}\n" + std::string(testing::kReasoningModels));
  state.draft.mark_edited();
  refresh_tier_search_candidates(*state.tier_search_picker, state.draft);
  EXPECT_EQ(tier_search_choice(*state.tier_search_picker), chosen);
  state.tier_search_picker->search = "zzz";
  refresh_tier_search_candidates(*state.tier_search_picker, state.draft);
  EXPECT_EQ(state.tier_search_picker->cursor, 0u);
}

std::string tier_many_models() {
  std::string many(testing::kReasoningModels);
  for (int i = 0; i < 10; ++i)
    many += "  m" + std::to_string(i) + ": {provider: acme, provider_name: m-" + std::to_string(i) +
            ", class: full, context_window: 1000}\n";
  return many;
}

TEST_F(DefaultTiers, TheSearchPickersScrollbarAndWheelMoveTheCursor) {
  state.draft = ConfiguratorDraft::make(testing::responses_layer(tier_many_models()));
  open_tier_search_picker(state, ModelTier::full);
  context.frame = tk::Rect{0, 0, 140, 44};
  const tk::Rect inner = window_geometry(context.frame, !state.pane_focus).inner;
  const auto [rect, bar] = tier_search_area(inner, tier_search_view(*state.tier_search_picker));
  ASSERT_TRUE(bar);
  const auto mouse = [&](tk::MouseEventKind kind, std::uint16_t column, std::uint16_t row) {
    return handle_terminal_event(state, tk::Event{tk::MouseEvent{kind, tk::MouseButton::Left, column, row}}, context);
  };
  EXPECT_EQ(mouse(tk::MouseEventKind::Down, bar->x, static_cast<std::uint16_t>(bar->bottom() - 1)), ConfiguratorAction::redraw);
  EXPECT_EQ(state.tier_search_picker->cursor, tier_search_visible(*state.tier_search_picker).size() - 1);
  // A press beside the bar reaches nothing under the picker.
  EXPECT_EQ(mouse(tk::MouseEventKind::Down, 0, 0), ConfiguratorAction::ignored);
  EXPECT_EQ(state.selected, 0u);
  mouse(tk::MouseEventKind::ScrollUp, 0, 0);
  EXPECT_EQ(state.tier_search_picker->cursor, tier_search_visible(*state.tier_search_picker).size() - 2);

  // Over the Default Tier dialog the wheel wraps like the arrows.
  state.tier_search_picker.reset();
  ASSERT_TRUE(open_default_tier_dialog(state, "tiny", true));
  mouse(tk::MouseEventKind::ScrollUp, 0, 0);
  EXPECT_EQ(state.tier_picker->cursor, 2u);
}

TEST_F(DefaultTiers, Frames) {
  const auto theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  const std::filesystem::path snapshots = OW_SOURCE_DIR "/src/cli/configurator/testdata";
  const auto frame = [&](std::string_view name) {
    tk::Buffer buffer(tk::Rect{0, 0, 140, 44});
    render_configurator_frame(buffer, state, theme);
    EXPECT_TRUE(tk::testing::matches_snapshot(buffer, snapshots / (std::string(name) + ".snap"))) << name;
  };
  state.selected = static_cast<std::size_t>(PaneKind::models);
  ASSERT_TRUE(open_default_tier_dialog(state, "deep", true));
  key(tk::KeyCodeKind::Down);
  frame("default_tier_dialog");
  key(tk::KeyCodeKind::Up);
  key(tk::KeyCodeKind::Enter);
  key(tk::KeyCodeKind::Down);
  frame("effort_level_picker");
  key(tk::KeyCodeKind::Esc);

  state.draft = ConfiguratorDraft::make(testing::responses_layer(tier_many_models()));
  open_tier_search_picker(state, ModelTier::full);
  state.tier_search_picker->current = "tiny";
  tier_search_set_cursor(*state.tier_search_picker, 9);
  frame("tier_search_picker");

  tk::Buffer buffer(tk::Rect{0, 0, 80, 24});
  std::vector<OptionEntry> options;
  for (int i = 0; i < 11; ++i) options.push_back({"Option " + std::to_string(i), i % 3 ? "value-" + std::to_string(i) : ""});
  const OptionPickerView view = option_picker_view("Select Thing", "Thing", options, 9);
  EXPECT_EQ(view.offset, 2u);
  EXPECT_TRUE(option_picker_area(buffer.area(), view).second);
  render_option_picker(view, buffer.area(), buffer, theme);
  EXPECT_TRUE(tk::testing::matches_snapshot(buffer, snapshots / "option_picker.snap"));
}

}  // namespace
}  // namespace ow::cli::configurator
