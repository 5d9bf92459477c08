#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"
#include "daemon/goal_service/goal_files.hpp"
#include "daemon/goal_service/goal_service.hpp"

namespace ow::daemon::goal_service {
namespace {

using core::GoalLifecycleKnown;
using core::GoalTransitionKnown;

core::CurrentGoal goal_with(std::string id, GoalLifecycleKnown lifecycle) {
  core::CurrentGoal goal;
  goal.id = core::GoalId(std::move(id));
  goal.lifecycle = lifecycle;
  goal.summary = "Ship it";
  goal.file = {"goal-001.md", "S/goal-001.md"};
  return goal;
}

TEST(GoalServiceValidation, EachRowOfTheTable) {
  const core::CurrentGoal g = goal_with("g1", GoalLifecycleKnown::active);
  const std::optional<std::string> summary = "proposal";
  struct Row {
    core::GoalTransition transition;
    bool goal;
    bool proposed;
    std::string_view refusal;   // empty: accepted
  };
  const Row rows[] = {
      {GoalTransitionKnown::created, false, false, "goal transitions require an active goal payload"},
      {GoalTransitionKnown::reiterated, false, true, "goal transitions require an active goal payload"},
      {GoalTransitionKnown::paused, true, true, "goal transitions must not include proposed_summary"},
      {GoalTransitionKnown::agent_resumed, true, false, ""},
      {GoalTransitionKnown::proposed, true, true, "proposal transitions must not include an active goal payload"},
      {GoalTransitionKnown::accepted, false, false, "proposal transitions require proposed_summary"},
      {GoalTransitionKnown::rejected, false, true, ""},
      {GoalTransitionKnown::cleared, true, false, "cleared transition must not include an active goal payload"},
      {GoalTransitionKnown::cleared, false, true, "cleared transition must not include proposed_summary"},
      {GoalTransitionKnown::cleared, false, false, ""},
      {core::GoalTransition::unknown("renamed"), true, true, "unknown goal transitions must not include proposed_summary"},
      {core::GoalTransition::unknown("renamed"), true, false, ""},
      {core::GoalTransition::unknown("renamed"), false, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(core::as_str(row.transition)) + (row.goal ? " +goal" : "") + (row.proposed ? " +summary" : ""));
    auto result = validate_goal_driver_update_payload(row.transition, row.goal ? std::optional(g) : std::nullopt,
                                                      row.proposed ? summary : std::nullopt);
    if (row.refusal.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), GoalServiceError::invalid_payload(std::string(row.refusal)));
    }
  }
}

TEST(GoalServiceLifecycle, SetsTheTimestampsOfTheNewLifecycle) {
  const base::Timestamp earlier{100, 0};
  const base::Timestamp now{200, 5};
  core::CurrentGoal base = goal_with("g1", GoalLifecycleKnown::blocked);
  base.completed_at = earlier;
  base.blocked_at = earlier;
  base.terminal_reason = core::TerminalReason{};
  base.activated_at = earlier;

  const core::CurrentGoal active = apply_lifecycle_transition(base, GoalLifecycleKnown::active, now);
  EXPECT_TRUE(active.lifecycle == GoalLifecycleKnown::active);
  EXPECT_EQ(active.updated_at, now);
  EXPECT_EQ(active.activated_at, now);
  EXPECT_FALSE(active.completed_at || active.blocked_at || active.terminal_reason);

  const core::CurrentGoal blocked = apply_lifecycle_transition(base, GoalLifecycleKnown::blocked, now);
  EXPECT_EQ(blocked.blocked_at, now);
  EXPECT_EQ(blocked.completed_at, earlier);

  const core::CurrentGoal complete = apply_lifecycle_transition(base, GoalLifecycleKnown::complete, now);
  EXPECT_EQ(complete.completed_at, now);
  EXPECT_EQ(complete.blocked_at, earlier);

  for (const core::GoalLifecycle& other : {core::GoalLifecycle(GoalLifecycleKnown::paused), core::GoalLifecycle::unknown("x")}) {
    const core::CurrentGoal changed = apply_lifecycle_transition(base, other, now);
    EXPECT_EQ(changed.lifecycle, other);
    EXPECT_EQ(changed.updated_at, now);
    EXPECT_EQ(changed.activated_at, earlier);
    EXPECT_EQ(changed.blocked_at, earlier);
    EXPECT_EQ(changed.completed_at, earlier);
    EXPECT_TRUE(changed.terminal_reason.has_value());
  }
}

TEST(GoalServicePendingSelections, MatchIdAndLifecycle) {
  struct Row {
    std::optional<GoalLifecycleKnown> lifecycle;   // none: no current goal
    std::string id;
    bool clear, resume, agent;
  };
  const Row rows[] = {
      {std::nullopt, "g1", false, false, false},
      {GoalLifecycleKnown::active, "g1", true, false, false},
      {GoalLifecycleKnown::paused, "g1", true, true, false},
      {GoalLifecycleKnown::blocked, "g1", true, true, true},
      {GoalLifecycleKnown::complete, "g1", true, false, false},
      {GoalLifecycleKnown::blocked, "G1", false, false, false},   // ids compare as exact text
      {GoalLifecycleKnown::blocked, "g2", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    std::optional<core::CurrentGoal> current;
    if (row.lifecycle) current = goal_with("g1", *row.lifecycle);
    const core::GoalId id(row.id);
    EXPECT_EQ(goal_for_pending_clear(current, id).has_value(), row.clear);
    EXPECT_EQ(goal_for_pending_resume(current, id).has_value(), row.resume);
    EXPECT_EQ(goal_for_pending_agent_resume(current, id).has_value(), row.agent);
  }
}

TEST(GoalServiceLatches, KeysNameTheGoal) {
  EXPECT_EQ(goal_fuel_exhaustion_latch_key(core::GoalId("abc")), "goal/abc/fuel_exhausted_notified");
  EXPECT_EQ(goal_empty_response_pause_latch_key(core::GoalId("abc")), "goal/abc/empty_response_paused");
}

TEST(GoalFiles, AllocationNames) {
  struct Row {
    std::vector<std::string> names;
    std::optional<std::string> current_file;
    std::string expected;
  };
  const Row rows[] = {
      {{}, std::nullopt, "goal-001.md"},
      {{"goal-007.md", "goal-12.md", "notes.md", "goal-x.md"}, std::nullopt, "goal-013.md"},
      {{"goal-003.md"}, "goal-041.md", "goal-042.md"},
      {{"goal-999.md"}, std::nullopt, "goal-1000.md"},
      {{"goal-+5.md"}, std::nullopt, "goal-006.md"},
      {{"goal--5.md", "goal-.md", "goal-4294967296.md", "goal-2.md.bak", "Goal-9.md"}, std::nullopt, "goal-001.md"},
      {{"goal-0004.md"}, "notes.md", "goal-005.md"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    std::optional<core::CurrentGoal> current;
    if (row.current_file) {
      current = goal_with("g0", GoalLifecycleKnown::active);
      current->file.path = *row.current_file;
    }
    auto allocated = allocate_goal_file(current, row.names, "S");
    ASSERT_TRUE(allocated.has_value());
    EXPECT_EQ(allocated->file.path, row.expected);
    EXPECT_EQ(allocated->file.display_path, "S/" + row.expected);
    // A canonical version 7 UUID.
    ASSERT_EQ(allocated->id.as_str().size(), 36u);
    EXPECT_EQ(allocated->id.as_str()[14], '7');
  }
}

TEST(GoalFiles, NumberingStopsAtTheLargestCounter) {
  auto allocated = allocate_goal_file(std::nullopt, {"goal-4294967295.md", "goal-001.md"}, "S");
  ASSERT_FALSE(allocated.has_value());
  EXPECT_EQ(allocated.error().message, "goal file numbering is exhausted");
  EXPECT_TRUE(allocate_goal_file(std::nullopt, {"goal-4294967294.md"}, "S").has_value());
}

TEST(GoalFiles, WrittenForTheOwnerOnlyWithTheTextAsGiven) {
  base::TempDir dir;
  const std::string text = "  Ship it\n\twell ";
  ASSERT_TRUE(write_goal_file(dir.path(), "goal-001.md", text).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "goal-001.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(dir.path() / "goal-001.md", std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), text);
  // A missing directory is the write's error, and nothing is left behind.
  EXPECT_FALSE(write_goal_file(dir.path() / "missing", "goal-002.md", text).has_value());
}

TEST(GoalFiles, NewGoalIsActiveAndSetByTheUser) {
  const core::CurrentGoal goal = build_replaced_goal("Ship it", {"goal-002.md", "S/goal-002.md"}, core::GoalId("id"));
  EXPECT_TRUE(goal.lifecycle == GoalLifecycleKnown::active);
  EXPECT_TRUE(goal.source == core::GoalSourceKnown::user);
  EXPECT_EQ(goal.created_at, goal.updated_at);
  EXPECT_EQ(goal.created_at, goal.activated_at);
  EXPECT_FALSE(goal.completed_at || goal.blocked_at || goal.terminal_reason || goal.last_reiterated_at);
  EXPECT_EQ(goal.continuation_count, 0u);
  EXPECT_EQ(goal.agent_resume_count, 0u);
}

}  // namespace
}  // namespace ow::daemon::goal_service
