// The permission choice and monitor-row steps of the takeover, and its plan decisions,
// refusal feedback, clarification option and document scrolls.
#include <gtest/gtest.h>

#include <vector>

#include "cli/tui/state/interrogative_takeover.hpp"
#include "cli/tui/state/state_testing.hpp"

namespace ow::cli::tui {
namespace {

using Mode = core::PermissionMonitorMode;

struct Start {
  std::uint8_t choice = 0;
  bool on_row = false;
  Mode target = Mode::standard;
};

InterrogativeTakeover make(const Start& s, const std::vector<std::uint8_t>& offered) {
  InterrogativeTakeover t(testing::iid(1), PromptInput{});
  t.set_monitor_selection(static_cast<std::uint8_t>(s.target));
  if (s.on_row) {
    t.select_permission_choice(offered.back(), offered);
    t.permission_select_next(offered, Mode::autonomous);  // onto the row, keeping the target
    t.set_monitor_selection(static_cast<std::uint8_t>(s.target));
  } else {
    t.select_permission_choice(s.choice, offered);
  }
  return t;
}

TEST(TakeoverPermission, SelectionSteps) {
  const std::vector<std::uint8_t> all{0, 1, 2, 3, 4}, gaps{0, 1, 3, 4};
  struct Row {
    const char* name;
    std::vector<std::uint8_t> offered;
    Start before;
    bool down;
    Mode current;
    std::uint8_t choice;
    bool on_row;
    Mode target;
    bool changed;
  };
  const std::vector<Row> rows = {
      {"down moves to the next offered id", gaps, {1}, true, Mode::standard, 3, false, Mode::standard, true},
      {"down from the last id focuses the row and skips the mode in force", all, {4}, true, Mode::standard, 4, true,
       Mode::bypass, true},
      {"a target already away from the current mode is kept", all, {4, false, Mode::bypass_plus}, true, Mode::standard,
       4, true, Mode::bypass_plus, true},
      {"down on the row does nothing", all, {0, true, Mode::bypass}, true, Mode::standard, 4, true, Mode::bypass,
       false},
      {"up from the row returns to the last offered id", gaps, {0, true, Mode::bypass}, false, Mode::standard, 4,
       false, Mode::bypass, true},
      {"up on the first id does nothing", all, {0}, false, Mode::standard, 0, false, Mode::standard, false},
      {"up moves over an id that is not offered", gaps, {3}, false, Mode::standard, 1, false, Mode::standard, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    InterrogativeTakeover t = make(r.before, r.offered);
    const bool changed = r.down ? t.permission_select_next(r.offered, r.current) : t.permission_select_previous(r.offered);
    EXPECT_EQ(changed, r.changed);
    EXPECT_EQ(t.permission_choice(), r.choice);
    EXPECT_EQ(t.monitor_row_focused(), r.on_row);
    EXPECT_EQ(t.monitor_target(), r.target);
  }
}

TEST(TakeoverPermission, ChoicesNotOfferedAreRefusedOrNormalised) {
  const std::vector<std::uint8_t> offered{0, 4};
  InterrogativeTakeover t(testing::iid(1), PromptInput{});
  EXPECT_FALSE(t.select_permission_choice(2, offered));
  EXPECT_TRUE(t.select_permission_choice(4, offered));
  // The same takeover under a rule that no longer offers 4 (ids 0..3): drawn as the first id.
  EXPECT_EQ(t.normalized_permission_choice(std::vector<std::uint8_t>{1, 3}), 1);
  EXPECT_TRUE(t.permission_select_next(std::vector<std::uint8_t>{1, 3}, Mode::standard));
  EXPECT_EQ(t.permission_choice(), 3) << "normalised to 1 first, then moved on";
}

TEST(TakeoverPermission, CyclingSkipsTheCurrentMode) {
  struct Row {
    Mode from, current;
    bool forward;
    Mode to;
  };
  const std::vector<Row> rows = {
      {Mode::bypass_plus, Mode::autonomous, true, Mode::standard},
      {Mode::standard, Mode::autonomous, false, Mode::bypass_plus},
      {Mode::standard, Mode::bypass, true, Mode::bypass_plus},
      {Mode::autonomous, Mode::standard, true, Mode::bypass},
      {Mode::bypass, Mode::standard, false, Mode::autonomous},
      {Mode::bypass, Mode::standard, true, Mode::bypass_plus},
  };
  for (const Row& r : rows) {
    InterrogativeTakeover t(testing::iid(1), PromptInput{});
    t.set_monitor_selection(static_cast<std::uint8_t>(r.from));
    EXPECT_TRUE(r.forward ? t.cycle_permission_monitor_mode_forward(r.current)
                          : t.cycle_permission_monitor_mode_backward(r.current));
    EXPECT_EQ(t.monitor_target(), r.to) << static_cast<int>(r.from) << " current " << static_cast<int>(r.current);
  }
}

TEST(TakeoverPermission, TheDaemonsModeChangeMovesAFocusedRowOffIt) {
  const std::vector<std::uint8_t> offered{0, 4};
  InterrogativeTakeover t(testing::iid(1), PromptInput{});
  t.set_current_monitor_mode(Mode::bypass);
  EXPECT_EQ(t.monitor_target(), Mode::bypass) << "unfocused: the target is the mode in force";
  t.select_permission_choice(4, offered);
  t.permission_select_next(offered, Mode::bypass);
  EXPECT_EQ(t.monitor_target(), Mode::bypass_plus);
  t.set_current_monitor_mode(Mode::bypass_plus);
  EXPECT_EQ(t.monitor_target(), Mode::autonomous);
}

TEST(TakeoverPermission, ADrawReportForAnotherInterrogativeIsDropped) {
  InterrogativeTakeover t(testing::iid(1), PromptInput{});
  t.apply_draw_report(TakeoverDrawReport{testing::iid(2), true, {}, {}, {}});
  EXPECT_FALSE(t.command_visible());
  t.apply_draw_report(TakeoverDrawReport{testing::iid(1), true, {0, 20, 5}, {}, {}});
  EXPECT_TRUE(t.command_visible());
  t.reset_for(testing::iid(2));
  EXPECT_FALSE(t.command_visible()) << "the next interrogative's command has not been seen";
  EXPECT_EQ(t.preview_scroll(), ScrollTriple{});
}

TEST(TakeoverPermission, ScrollingClampsAndFallsToTheClassifier) {
  InterrogativeTakeover t(testing::iid(1), PromptInput{});
  t.apply_draw_report(TakeoverDrawReport{testing::iid(1), true, {0, 12, 8}, {0, 9, 3}, {}});
  EXPECT_TRUE(t.scroll_permission(7));
  EXPECT_EQ(t.preview_scroll().offset, 4u);
  EXPECT_TRUE(t.scroll_permission(7)) << "the preview is at its end: the classifier moves";
  EXPECT_EQ(t.classifier_scroll().offset, 6u);
  EXPECT_FALSE(t.scroll_permission(1));
  EXPECT_TRUE(t.scroll_permission(-100));
  EXPECT_EQ(t.preview_scroll().offset, 0u);
  EXPECT_EQ(page_step(ScrollTriple{0, 10, 1}), 0);
  EXPECT_EQ(page_step(ScrollTriple{0, 10, 6}), 5);
}

using D = core::PlanHandoffDecision;

InterrogativeTakeover plan_takeover(bool context_clear_disabled) {
  InterrogativeTakeover t(testing::iid(1), PromptInput{});
  t.sync_plan_choices(context_clear_disabled, true);
  return t;
}

std::optional<D> selected_decision(const InterrogativeTakeover& t) {
  const auto choices = t.plan_choices();
  if (!t.plan_choice() || *t.plan_choice() >= choices.size()) return std::nullopt;
  return choices[*t.plan_choice()];
}

// The decision selected before the context-clear flag changes stays selected where the new
// list offers it; one it drops gives the first row.
TEST(TakeoverPlan, TheContextClearFlagKeepsTheSelectedDecision) {
  struct Row {
    bool from;
    std::size_t index;
    D decision_after;
  };
  const std::vector<Row> rows = {
      {false, 1, D{D::ImplementCurrentContext{}}},  // index 1 → 0
      {false, 2, D{D::Cancel{}}},                   // index 2 → 1
      {false, 0, D{D::ImplementCurrentContext{}}},  // new context is gone: the first row
      {true, 0, D{D::ImplementCurrentContext{}}},   // index 0 → 1
      {true, 1, D{D::Cancel{}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.from << " " << r.index);
    InterrogativeTakeover t = plan_takeover(r.from);
    ASSERT_TRUE(t.select_plan_choice(r.index) || r.index == 0);
    t.sync_plan_choices(!r.from, true);
    EXPECT_EQ(selected_decision(t), r.decision_after);
  }
}

TEST(TakeoverPlan, SelectionStepsAndDigits) {
  InterrogativeTakeover t = plan_takeover(false);
  EXPECT_EQ(t.plan_choice(), std::size_t{0}) << "a plan opens on its first decision";
  EXPECT_FALSE(t.select_previous_option(true));
  EXPECT_TRUE(t.select_next_option(0, true));
  EXPECT_TRUE(t.select_next_option(0, true));
  EXPECT_FALSE(t.select_next_option(0, true)) << "the last row stays";
  EXPECT_EQ(t.plan_choice(), std::size_t{2});
  EXPECT_FALSE(t.select_plan_choice(3));
  InterrogativeTakeover two = plan_takeover(true);
  EXPECT_FALSE(two.select_plan_choice(2)) << "no third row with two decisions";
  EXPECT_TRUE(two.select_plan_choice(1));
  // The open refusal editor takes the arrows from the rows.
  EXPECT_TRUE(two.toggle_plan_refusal_focus());
  EXPECT_FALSE(two.select_previous_option(true));
  EXPECT_EQ(two.plan_choice(), std::size_t{1});
}

TEST(TakeoverPlan, RefusalFeedbackClearsOnlyWithText) {
  InterrogativeTakeover t = plan_takeover(false);
  EXPECT_FALSE(t.clear_plan_refusal_text());
  ASSERT_TRUE(t.handle_paste("  ", 1000));
  ASSERT_TRUE(t.toggle_plan_refusal_focus());
  EXPECT_FALSE(t.plan_refusal_has_text()) << "blank feedback is no refusal";
  ASSERT_TRUE(t.handle_paste("too broad", 1000));
  EXPECT_TRUE(t.plan_refusal_has_text());
  EXPECT_TRUE(t.close_plan_refusal());
  EXPECT_FALSE(t.plan_refusal_has_text()) << "a closed editor refuses nothing";
  EXPECT_EQ(t.answer().text(), "  too broad") << "closing keeps the text";
  ASSERT_TRUE(t.toggle_plan_refusal_focus());
  EXPECT_TRUE(t.clear_plan_refusal_text());
  EXPECT_EQ(t.answer().text(), "");
  EXPECT_FALSE(t.plan_refusal_editing());
  // Only a plan has a refusal editor.
  InterrogativeTakeover other(testing::iid(2), PromptInput{});
  other.sync_plan_choices(false, false);
  EXPECT_FALSE(other.toggle_plan_refusal_focus());
}

TEST(TakeoverPlan, ClarificationOptionSteps) {
  InterrogativeTakeover t(testing::iid(1), PromptInput{});
  EXPECT_FALSE(t.select_next_option(0, false)) << "no options";
  EXPECT_TRUE(t.select_next_option(3, false));
  EXPECT_TRUE(t.select_next_option(3, false));
  EXPECT_FALSE(t.select_next_option(3, false));
  EXPECT_EQ(t.clarification_index(), 2u);
  EXPECT_FALSE(t.select_clarification(3, 3));
  EXPECT_TRUE(t.select_clarification(0, 3));
  EXPECT_FALSE(t.select_previous_option(false));
}

TEST(TakeoverPlan, CollapsingThePlanRestartsItAtTheTop) {
  InterrogativeTakeover t = plan_takeover(false);
  TakeoverDrawReport report{testing::iid(1)};
  report.plan = ScrollTriple{0, 60, 7};
  t.apply_draw_report(report);
  EXPECT_TRUE(t.scroll_plan(6));
  EXPECT_TRUE(t.drag_plan_scrollbar(1000));
  EXPECT_EQ(t.plan_scroll().offset, 53u) << "clamped to content - viewport";
  EXPECT_TRUE(t.toggle_context_collapse(false));
  EXPECT_TRUE(t.plan_collapsed());
  EXPECT_EQ(t.plan_scroll().offset, 0u);
  EXPECT_TRUE(t.toggle_context_collapse(false));
  EXPECT_FALSE(t.plan_collapsed());
  EXPECT_EQ(t.plan_scroll().offset, 0u);
}

}  // namespace
}  // namespace ow::cli::tui
