#include "cli/configurator/prune_review.hpp"

#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"
#include "cli/configurator/state.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using Members = std::vector<std::string>;

config::AuthoredModelGroups groups_of(std::initializer_list<std::pair<std::string_view, Members>> rows) {
  config::AuthoredModelGroups out;
  for (const auto& [name, members] : rows) {
    auto group = core::ModelGroupName::make(name);
    if (!group) throw std::runtime_error("bad group name in test: " + std::string(name));
    out.insert_or_assign(*group, config::ModelGroupValue{members});
  }
  return out;
}

tk::KeyEvent press(tk::KeyCodeKind kind) {
  return tk::KeyEvent{tk::KeyCode{kind}, tk::KeyModifiers::kNone, tk::KeyEventKind::Press, tk::KeyEventState::kNone};
}

std::vector<std::string> rows_of(const tk::Buffer& buffer) {
  std::vector<std::string> out;
  const tk::Rect area = buffer.area();
  for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
    std::string row;
    for (std::uint16_t x = area.x; x < area.right(); ++x) row += buffer.at(x, y).symbol.view();
    out.push_back(row);
  }
  return out;
}

bool any_row_contains(const tk::Buffer& buffer, std::string_view text) {
  for (const std::string& row : rows_of(buffer))
    if (row.find(text) != std::string::npos) return true;
  return false;
}

TEST(PruneEntries, OffersWhatWouldPointAtNothing) {
  const struct {
    std::string_view what;
    config::AuthoredModelGroups groups;
    std::set<std::string> leaving;
    std::vector<PruneEntry> offer;
  } cases[] = {
      {"a member with an effort or option list is matched by its model name",
       groups_of({{"fast", {"x(high)", "y", " x [temperature=0] "}}}),
       {"x"},
       {{"fast", {"x(high)", " x [temperature=0] "}, false}}},
      {"a group left empty goes whole, and the removal cascades through references in later passes",
       // Listed so that each fall is only seen on the next pass.
       groups_of({{"third", {"@mg:second", "@modelgroup:second"}}, {"second", {"mg:first"}}, {"first", {"x"}}}),
       {"x"},
       {{"third", {"@mg:second", "@modelgroup:second"}, true},
        {"second", {"mg:first"}, true},
        {"first", {"x"}, true}}},
      {"a reference to a group that stays is not offered",
       groups_of({{"first", {"x", "y"}}, {"other", {"@mg:first"}}}),
       {"x"},
       {{"first", {"x"}, false}}},
      {"reserved tier groups are cleaned up elsewhere, never offered",
       groups_of({{"ostrawind:default_model_full", {"x"}}, {"mine", {"x", "ostrawind:default_model_full"}}}),
       {"x"},
       {{"mine", {"x"}, false}}},
      {"an empty group is never removed entirely", groups_of({{"empty", {}}, {"other", {"y"}}}), {"x"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(prune_entries(c.groups, c.leaving), c.offer) << c.what;
}

TEST(PruneEntries, ApplyingRemovesMembersOrWholeGroups) {
  config::AuthoredModelGroups groups =
      groups_of({{"keep", {"x", "y"}}, {"gone", {"x"}}, {"untouched", {"z"}}});
  apply_prune_entries(groups, {{"keep", {"x"}, false},
                               {"gone", {"x"}, true},
                               {"Not A Group!", {"z"}, true},   // invalid name: skipped
                               {"missing", {"z"}, false}});      // no such group: skipped
  ASSERT_EQ(groups.size(), 2u);
  // One member left is still written as a list.
  EXPECT_EQ(groups.find(*core::ModelGroupName::make("keep"))->second, (config::ModelGroupValue{Members{"y"}}));
  EXPECT_EQ(groups.find(*core::ModelGroupName::make("untouched"))->second, (config::ModelGroupValue{Members{"z"}}));
}

TEST(PruneEntries, EntryLines) {
  EXPECT_EQ(prune_entry_line({"fast", {"x(high)", "y"}, false}), "fast: remove x(high), y");
  EXPECT_EQ(prune_entry_line({"fast", {"x"}, true}), "fast: removed entirely (x)");
  EXPECT_EQ(member_model_name("  m(low)"), "m");
  EXPECT_EQ(member_model_name("m[temperature=1](high)"), "m");
}

struct PruneReview : ::testing::Test {
  base::TempDir dir;
  ConfiguratorState state{ConfiguratorDraft::make(config::AuthoredConfig{}), dir.path() / "config.yaml", dir.path()};
  void SetUp() override {
    state.draft.authored.modelgroups = groups_of({{"fast", {"x", "y"}}, {"solo", {"x"}}});
    open_prune_dialog(state, prune_entries(state.draft.authored.modelgroups, {"x"}));
  }
  std::string status() const { return state.status ? state.status->text : ""; }
};

TEST_F(PruneReview, OpensOnSkipAndAnEmptyOfferOpensNothing) {
  ASSERT_TRUE(state.prune_dialog);
  EXPECT_FALSE(state.prune_dialog->prune_focused);
  EXPECT_EQ(state.prune_dialog->scroll, 0u);
  state.prune_dialog.reset();
  open_prune_dialog(state, {});
  EXPECT_FALSE(state.prune_dialog);
}

TEST_F(PruneReview, PruneRemovesThePlannedMembers) {
  EXPECT_TRUE(handle_prune_review_key(state, press(tk::KeyCodeKind::Tab)));
  EXPECT_TRUE(state.prune_dialog->prune_focused);
  EXPECT_TRUE(handle_prune_review_key(state, press(tk::KeyCodeKind::Enter)));
  EXPECT_FALSE(state.prune_dialog);
  EXPECT_EQ(status(), "Pruned unavailable members from model groups.");
  EXPECT_EQ(state.status->kind, StatusKind::success);
  EXPECT_TRUE(state.draft.edited);
  const auto& groups = state.draft.authored.modelgroups;
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups.begin()->second, (config::ModelGroupValue{Members{"y"}}));
}

TEST_F(PruneReview, SkipAndEscLeaveTheMembers) {
  const config::AuthoredModelGroups before = state.draft.authored.modelgroups;
  // Right toggles to [Prune], BackTab back to [Skip].
  handle_prune_review_key(state, press(tk::KeyCodeKind::Right));
  handle_prune_review_key(state, press(tk::KeyCodeKind::BackTab));
  EXPECT_TRUE(handle_prune_review_key(state, press(tk::KeyCodeKind::Enter)));
  EXPECT_EQ(status(), "Left unavailable members in model groups; save stays blocked.");
  EXPECT_EQ(state.status->kind, StatusKind::warning);
  EXPECT_EQ(state.draft.authored.modelgroups, before);

  state.status.reset();
  open_prune_dialog(state, prune_entries(before, {"x"}));
  EXPECT_TRUE(handle_prune_review_key(state, press(tk::KeyCodeKind::Esc)));
  EXPECT_FALSE(state.prune_dialog);
  EXPECT_FALSE(state.status);
  EXPECT_EQ(state.draft.authored.modelgroups, before);
}

TEST_F(PruneReview, ScrollStaysWithinTheMeasure) {
  EXPECT_TRUE(handle_prune_review_key(state, press(tk::KeyCodeKind::Up)));
  EXPECT_EQ(state.prune_dialog->scroll, 0u);
  const std::size_t measure = prune_review_measure(state.prune_dialog->entries);
  for (std::size_t i = 0; i < measure + 5; ++i) handle_prune_review_key(state, press(tk::KeyCodeKind::Down));
  EXPECT_EQ(state.prune_dialog->scroll, measure);
  EXPECT_FALSE(handle_prune_review_key(state, tk::KeyEvent{tk::KeyCode::character(U'q'), tk::KeyModifiers::kNone, tk::KeyEventKind::Press, tk::KeyEventState::kNone}));
}

TEST_F(PruneReview, ATooSmallWindowDisablesPrune) {
  const auto theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  // 20 columns leave a dialog whose inner width is 14.
  tk::Buffer buffer = tk::Buffer(tk::Rect{0, 0, 20, 20});
  state.prune_dialog->too_small = render_prune_dialog(*state.prune_dialog, buffer.area(), buffer, theme);
  EXPECT_TRUE(state.prune_dialog->too_small);
  EXPECT_TRUE(any_row_contains(buffer, "Window too"));
  EXPECT_TRUE(any_row_contains(buffer, "[Prune]  [Ski"));
  EXPECT_TRUE(handle_prune_review_key(state, press(tk::KeyCodeKind::Tab)));
  EXPECT_FALSE(state.prune_dialog->prune_focused);
  // A window that shrank after [Prune] was focused: Enter does nothing there.
  state.prune_dialog->prune_focused = true;
  EXPECT_FALSE(handle_prune_review_key(state, press(tk::KeyCodeKind::Enter)));
  EXPECT_TRUE(state.prune_dialog);
  handle_prune_review_key(state, press(tk::KeyCodeKind::Tab));
  EXPECT_TRUE(handle_prune_review_key(state, press(tk::KeyCodeKind::Enter)));
  EXPECT_EQ(status(), "Left unavailable members in model groups; save stays blocked.");
}

TEST(PruneDialogDrawing, ShowsTheLinesAboveAndBelow) {
  const auto theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  // The heading takes two lines at this width and each entry one: ten lines in five rows.
  std::vector<PruneEntry> entries;
  for (int i = 0; i < 8; ++i) entries.push_back({"group" + std::to_string(i), {"x"}, false});
  PruneDialog dialog{entries, 3, false, false};
  tk::Buffer buffer = tk::Buffer(tk::Rect{0, 0, 80, 13});
  EXPECT_FALSE(render_prune_dialog(dialog, buffer.area(), buffer, theme));
  EXPECT_TRUE(any_row_contains(buffer, "Prune Group Members"));
  EXPECT_TRUE(any_row_contains(buffer, "\u2191 3 \u00b7 \u2193 2 more"));
  EXPECT_TRUE(any_row_contains(buffer, "group1: remove x"));
  EXPECT_FALSE(any_row_contains(buffer, "group0: remove x"));
  EXPECT_FALSE(any_row_contains(buffer, "group6: remove x"));

  dialog.scroll = 100;  // past the end: the last lines show
  buffer = tk::Buffer(tk::Rect{0, 0, 80, 13});
  render_prune_dialog(dialog, buffer.area(), buffer, theme);
  EXPECT_TRUE(any_row_contains(buffer, "\u2191 5 above"));
  EXPECT_TRUE(any_row_contains(buffer, "group7: remove x"));
}

}  // namespace
}  // namespace ow::cli::configurator
