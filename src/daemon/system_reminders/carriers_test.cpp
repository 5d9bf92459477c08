// The plan, todo and goal carriers: their texts word for word, when a conversation needs one and
// when the part of it the provider sees already holds one.
#include <gtest/gtest.h>

#include "daemon/system_reminders/goal_carriers.hpp"
#include "daemon/system_reminders/plan_carriers.hpp"

namespace ow::daemon::system_reminders::carriers_test {
namespace {

namespace fs = std::filesystem;
using M = core::Message;

const core::SystemReminder& reminder_of(const M& message) { return std::get<M::SystemReminder>(message.value).reminder; }
std::string plan_of(const M& message) {
  return std::get<core::KnownSystemReminderReason::ActivePlanUpdated>(reminder_of(message).reason.known()->value).path;
}

M user(std::string text) {
  return M{M::User{std::move(text), core::PromptId::new_v7(), core::MessageUserKind::human, base::Timestamp{}}};
}
M cleared(std::optional<fs::path> plan) { return M{M::ContextCleared{"plan", std::move(plan), base::Timestamp{}}}; }
M fencepost() { return M{M::CompactionFencepost{}}; }
M native_boundary() { return M{M::NativeCompactionBoundaryV1{}}; }
M plan_carrier(const fs::path& plan) { return *build_active_plan_updated_message(plan, "1. do it"); }
M goal_change(core::GoalTransitionKnown transition, std::optional<core::CurrentGoal> goal) {
  return M{M::StateUpdate{core::StateDelta{core::StateDelta::GoalMetadataChanged{transition, std::move(goal)}}, {}}};
}

core::CurrentGoal goal(std::string summary) {
  core::CurrentGoal g;
  g.summary = std::move(summary);
  g.lifecycle = core::GoalLifecycleKnown::active;
  g.file.path = "/p/.ostrawind/goal.md";
  return g;
}

TEST(PlanCarriers, TextsAndBlankInput) {
  const std::optional<M> updated = build_active_plan_updated_message("/p/plan.md", "1. parse\n2. test");
  ASSERT_TRUE(updated);
  EXPECT_EQ(reminder_of(*updated).slug, "active-plan-update");
  EXPECT_EQ(reminder_of(*updated).display_name, "Active plan updated");
  EXPECT_EQ(plan_of(*updated), "/p/plan.md");
  EXPECT_EQ(reminder_of(*updated).body,
            "The active plan at `/p/plan.md` was updated. The body below is the complete current plan, and it "
            "supersedes all earlier plan content in history.\n\n<active-plan>\n1. parse\n2. test\n</active-plan>");

  const std::optional<M> edited = build_active_plan_replacement_message("/p/plan.md", "2. test", "2. ship");
  ASSERT_TRUE(edited);
  EXPECT_EQ(reminder_of(*edited).slug, "active-plan-update");
  EXPECT_EQ(reminder_of(*edited).body,
            "The active plan at `/p/plan.md` was edited. Apply this replacement against the latest full plan text in "
            "history:\n\n<plan-replacement>\n<old>\n2. test\n</old>\n<new>\n2. ship\n</new>\n</plan-replacement>");

  EXPECT_FALSE(build_active_plan_updated_message("/p/plan.md", " \n \n"));
  EXPECT_FALSE(build_active_plan_updated_message("/p/plan.md", ""));
  EXPECT_FALSE(build_active_plan_replacement_message("/p/plan.md", "\n ", "a whole new step"));
  EXPECT_TRUE(build_active_plan_replacement_message("/p/plan.md", "old step", ""));
  // A path that is not UTF-8 is shown lossily, in the body and in the reason.
  const std::optional<M> lossy = build_active_plan_updated_message(std::string("/p/\xff.md", 7), "x");
  EXPECT_EQ(plan_of(*lossy), "/p/\uFFFD.md");
  EXPECT_NE(reminder_of(*lossy).body.find("`/p/\uFFFD.md`"), std::string::npos);
}

TEST(PlanCarriers, TodoStorageRewoundNamesTheToolsWithThePrefix) {
  const M rewound = build_todo_storage_rewound_message("x_");
  EXPECT_EQ(reminder_of(rewound).slug, "todo-storage-rewound");
  EXPECT_EQ(reminder_of(rewound).display_name, "Todo storage rewound");
  EXPECT_EQ(reminder_of(rewound).reason.tag(), "todo_storage_rewound");
  EXPECT_EQ(reminder_of(rewound).body,
            "The todo storage was rewound to match an earlier history point. Some todo IDs may have been removed or "
            "changed. Run x_todo_list to see the current todo IDs before using x_todo_update, x_todo_complete, or "
            "x_todo_delete. Todo IDs are scoped to the current session; subagents have isolated todo stores.");
}

TEST(PlanCarriers, NeededAfterARewindOnlyRightAfterAClearOfThatPlan) {
  const fs::path plan = "/p/plans/a.md";
  struct Row {
    std::string name;
    std::vector<M> prefix;
    bool needed;
  };
  const std::vector<Row> rows = {
      {"empty prefix", {}, false},
      {"ends with a clear of the plan", {user("go"), cleared(plan)}, true},
      {"the same plan written another way", {user("go"), cleared("/p//plans/./a.md")}, true},
      {"ends with a clear of another plan", {user("go"), cleared("/p/plans/b.md")}, false},
      {"ends with a clear without a plan", {user("go"), cleared(std::nullopt)}, false},
      {"the clear is not last", {cleared(plan), user("go")}, false},
      {"ends with a carrier", {cleared(plan), plan_carrier(plan)}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(active_plan_carrier_needed_after_rewind(row.prefix, plan), row.needed) << row.name;
}

TEST(PlanCarriers, PresentInWhatTheProviderSees) {
  const fs::path plan = "/p/plan.md";
  struct Row {
    std::string name;
    std::vector<M> conversation;
    bool present;
  };
  const std::vector<Row> rows = {
      {"nothing", {user("go")}, false},
      {"a carrier", {user("go"), plan_carrier(plan)}, true},
      {"an edit carrier", {user("go"), *build_active_plan_replacement_message(plan, "a", "b")}, true},
      {"a carrier of another plan", {user("go"), plan_carrier("/p/other.md")}, false},
      {"a carrier before a fencepost", {plan_carrier(plan), fencepost(), user("go")}, false},
      {"a carrier after a fencepost", {fencepost(), plan_carrier(plan)}, true},
      {"a carrier before a clear", {plan_carrier(plan), cleared(std::nullopt), user("go")}, false},
      {"a clear carrying the plan ends the history", {user("go"), cleared(plan)}, true},
      {"a clear carrying the plan before the visible part", {user("go"), cleared(plan), user("next")}, true},
      {"a clear carrying another plan", {user("go"), cleared("/p/other.md"), user("next")}, false},
      // Paths are compared as text here: the clear's plan written another way does not count.
      {"a clear carrying the plan written another way", {cleared("/p//plan.md"), user("next")}, false},
      {"a clear right before a fencepost", {cleared(plan), fencepost(), user("next")}, false},
      {"a clear right before a native boundary", {cleared(plan), native_boundary(), user("next")}, false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(active_plan_carrier_present_in_provider_epoch(row.conversation, plan), row.present) << row.name;
}

TEST(GoalCarriers, TheGoalStateText) {
  const M none = build_goal_state_message(std::nullopt);
  EXPECT_EQ(reminder_of(none).slug, "goal-state");
  EXPECT_EQ(reminder_of(none).display_name, "Current goal state");
  EXPECT_EQ(reminder_of(none).reason.tag(), "goal_reminder");
  EXPECT_EQ(reminder_of(none).body, "There is no current goal. This state supersedes all earlier goal state in history.");

  core::CurrentGoal g = goal("ship it");
  const std::string head =
      "This is the complete authoritative current goal state and supersedes all earlier goal state in history.\n"
      "Summary: ship it\nLifecycle: {}\nFile: /p/.ostrawind/goal.md\nTerminal reason: ";
  const auto with_lifecycle = [&](std::string_view word) {
    std::string text = head;
    text.replace(text.find("{}"), 2, word);
    return text;
  };
  EXPECT_EQ(reminder_of(build_goal_state_message(g)).body, with_lifecycle("active") + "none");
  g.lifecycle = core::GoalLifecycleKnown::blocked;
  g.terminal_reason = core::TerminalReason{core::TerminalReasonKindKnown::blocked, "waiting on review"};
  EXPECT_EQ(reminder_of(build_goal_state_message(g)).body, with_lifecycle("blocked") + "blocked: waiting on review");
  // A kind this build has no word for, and a reason without detail.
  g.terminal_reason = core::TerminalReason{core::TerminalReasonKind::unknown("superseded"), "by g2"};
  EXPECT_EQ(reminder_of(build_goal_state_message(g)).body, with_lifecycle("blocked") + "none: by g2");
  g.lifecycle = core::GoalLifecycleKnown::complete;
  g.terminal_reason = core::TerminalReason{core::TerminalReasonKindKnown::completed, std::nullopt};
  EXPECT_EQ(reminder_of(build_goal_state_message(g)).body, with_lifecycle("complete") + "completed: ");
}

TEST(GoalCarriers, NeededOnceASessionHadAGoal) {
  struct Row {
    std::string name;
    std::vector<M> conversation;
    bool with_goal;
    bool needed;
  };
  const std::vector<Row> rows = {
      {"never a goal", {user("go")}, false, false},
      {"a current goal", {user("go")}, true, true},
      {"a goal was set, then cleared", {goal_change(core::GoalTransitionKnown::created, goal("a")),
                                        goal_change(core::GoalTransitionKnown::cleared, std::nullopt)}, false, true},
      {"only the clearing is left", {goal_change(core::GoalTransitionKnown::cleared, std::nullopt)}, false, true},
      {"only the completion is left", {goal_change(core::GoalTransitionKnown::completed, std::nullopt)}, false, true},
      {"a rejected proposal without a goal", {goal_change(core::GoalTransitionKnown::rejected, std::nullopt)}, false,
       false},
  };
  for (const Row& row : rows) {
    const std::optional<core::CurrentGoal> current = row.with_goal ? std::optional(goal("a")) : std::nullopt;
    EXPECT_EQ(goal_state_carrier_needed(row.conversation, current), row.needed) << row.name;
  }
}

TEST(GoalCarriers, PresentWhenTheLastVisibleCarrierStatesThisGoal) {
  const core::CurrentGoal a = goal("a");
  const core::CurrentGoal b = goal("b");
  struct Row {
    std::string name;
    std::vector<M> conversation;
    std::optional<core::CurrentGoal> goal;
    bool present;
  };
  const std::vector<Row> rows = {
      {"no carrier", {user("go")}, a, false},
      {"a carrier of this goal", {user("go"), build_goal_state_message(a)}, a, true},
      {"a carrier of another goal", {user("go"), build_goal_state_message(b)}, a, false},
      {"only the last carrier counts", {build_goal_state_message(a), build_goal_state_message(b)}, a, false},
      {"a carrier before a fencepost", {build_goal_state_message(a), fencepost(), user("go")}, a, false},
      {"no goal, and a carrier saying so", {user("go"), build_goal_state_message(std::nullopt)}, std::nullopt, true},
      {"no goal, and a carrier of the old one", {build_goal_state_message(a), user("go")}, std::nullopt, false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(goal_state_carrier_present_in_provider_epoch(row.conversation, row.goal), row.present) << row.name;

  // After a clear: needed, then present once its carrier is there; nothing asks for another.
  std::vector<M> conversation = {goal_change(core::GoalTransitionKnown::created, a),
                                 goal_change(core::GoalTransitionKnown::cleared, std::nullopt)};
  EXPECT_TRUE(goal_state_carrier_needed(conversation, std::nullopt));
  EXPECT_FALSE(goal_state_carrier_present_in_provider_epoch(conversation, std::nullopt));
  conversation.push_back(build_goal_state_message(std::nullopt));
  EXPECT_TRUE(goal_state_carrier_present_in_provider_epoch(conversation, std::nullopt));
}

}  // namespace
}  // namespace ow::daemon::system_reminders::carriers_test
