// The goal commands' answers as they come back through the real external channel.
#include <gtest/gtest.h>

#include "cli/tui/link/testing/link_testing.hpp"
#include "cli/tui/state/rewind_states.hpp"

namespace ow::cli::tui {
namespace {

using testing::dead_url;
using testing::Link;
using E = TuiExternalEvent;

constexpr std::int64_t kNoon = 1'800'000'000;

core::CurrentGoal goal(std::string id, std::int64_t updated_seconds, std::string summary = "ship it") {
  core::CurrentGoal g;
  g.id = core::GoalId(std::move(id));
  g.summary = std::move(summary);
  g.updated_at = base::Timestamp{updated_seconds, 0};
  return g;
}

ExternalEventOutcome send_and_handle(Link& link, E event, std::string_view name) {
  EXPECT_TRUE(link.sender().try_send(std::move(event)));
  return link.handle_next(name);
}

const entry::GoalStatus* last_goal_card(const AppState& state) {
  return state.cards.empty() ? nullptr : state.cards.back().get_if<entry::GoalStatus>();
}

TEST(GoalResults, PauseAnswersAgainstTheTrackedGoal) {
  struct Row {
    const char* name;
    std::optional<core::CurrentGoal> tracked;
    core::CurrentGoal answer;
    bool applied;
  };
  const Row rows[] = {
      {"another goal updated at the same instant", goal("goal-b", kNoon), goal("goal-a", kNoon), false},
      {"another goal updated later", goal("goal-b", kNoon + 60), goal("goal-a", kNoon), false},
      {"another goal one minute older", goal("goal-b", kNoon - 60), goal("goal-a", kNoon), true},
      {"the same goal, older answer", goal("goal-a", kNoon + 60), goal("goal-a", kNoon), true},
      {"the same goal, same instant", goal("goal-a", kNoon), goal("goal-a", kNoon), true},
      {"no goal tracked", std::nullopt, goal("goal-a", kNoon), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Link link(dead_url());
    link.with_runtime = false;
    link.state.current_goal = row.tracked;
    const std::size_t cards = link.state.card_count();
    core::GoalLifecycleResponse paused;
    paused.goal = row.answer;
    paused.goal.lifecycle = core::GoalLifecycleKnown::paused;
    const ExternalEventOutcome outcome = send_and_handle(link, E::GoalPaused{paused}, "GoalPaused");
    EXPECT_EQ(outcome.redraw, row.applied);
    if (row.applied) {
      ASSERT_TRUE(link.state.current_goal);
      EXPECT_EQ(link.state.current_goal->id, row.answer.id);
      ASSERT_NE(last_goal_card(link.state), nullptr);
      EXPECT_EQ(last_goal_card(link.state)->status, "Goal paused (`/goal resume` to resume):");
    } else {
      EXPECT_EQ(link.state.current_goal, row.tracked);
      EXPECT_EQ(link.state.card_count(), cards);
    }
  }
}

TEST(GoalResults, AFailedPauseIsAWarningAndChangesNothing) {
  Link link(dead_url());
  link.with_runtime = false;
  const std::size_t cards = link.state.card_count();
  send_and_handle(link, E::GoalPaused{std::unexpected(std::string("no goal to pause"))}, "GoalPaused");
  ASSERT_TRUE(link.state.status_flash);
  EXPECT_EQ(link.state.status_flash->text, "Goal not paused: no goal to pause");
  EXPECT_EQ(link.state.status_flash->level, FlashLevel::warning);
  EXPECT_EQ(link.state.card_count(), cards);
}

TEST(GoalResults, TwoQueuedResumesLeaveTheSecondPendingAndTwoNotices) {
  Link link(dead_url());
  link.with_runtime = false;
  link.state.active_model = "gpt-5";
  link.state.active_facet = "";
  const std::size_t cards = link.state.card_count();
  send_and_handle(link, E::GoalResumeQueued{{core::GoalId("goal-a"), core::GoalLifecycleKnown::paused, true}},
                  "GoalResumeQueued");
  send_and_handle(link, E::GoalResumeQueued{{core::GoalId("goal-b"), core::GoalLifecycleKnown::blocked, true}},
                  "GoalResumeQueued");
  ASSERT_EQ(link.state.card_count(), cards + 2);
  for (std::size_t i = cards; i < cards + 2; ++i) {
    const auto* card = link.state.cards[i].get_if<entry::GoalStatus>();
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->status, "Goal resume queued:");
    EXPECT_EQ(card->text, "resume applies when the running turn reaches its next safe point");
    EXPECT_EQ(link.state.cards.meta(i).model, "gpt-5");
    EXPECT_FALSE(link.state.cards.meta(i).facet) << "an empty facet is no label";
  }
  ASSERT_TRUE(link.state.pending_goal_resume);
  EXPECT_EQ(link.state.pending_goal_resume->goal_id, core::GoalId("goal-b"));
  EXPECT_EQ(link.state.pending_goal_resume->lifecycle, core::make_goal_lifecycle(core::GoalLifecycleKnown::blocked));
}

TEST(GoalResults, AnImmediateResumeStartsTheTurn) {
  for (const bool picker_open : {false, true}) {
    SCOPED_TRACE(picker_open ? "rewind picker open" : "no picker");
    Link link(dead_url());
    link.with_runtime = false;
    if (picker_open) link.state.open_floating_window(FloatingWindow::RewindPicker);
    link.state.cancel_pending = true;
    core::PromptAccepted accepted;
    accepted.prompt_id = core::PromptId::new_v7();
    link.state.released_prompt_ids.insert(accepted.prompt_id);
    link.state.late_error_prompt_ids.insert(accepted.prompt_id);
    send_and_handle(link, E::GoalResumed{core::GoalId("goal-a"), "ship the release", accepted}, "GoalResumed");
    EXPECT_NE(link.state.floating_window, FloatingWindow::RewindPicker);
    EXPECT_EQ(link.state.current_prompt_id, accepted.prompt_id);
    EXPECT_EQ(link.state.accepted_prompt, accepted.prompt_id);
    EXPECT_TRUE(link.state.prompt_busy);
    EXPECT_FALSE(link.state.cancel_pending);
    EXPECT_TRUE(link.state.prompt_accepted_at);
    EXPECT_FALSE(link.state.released_prompt_ids.contains(accepted.prompt_id));
    EXPECT_FALSE(link.state.late_error_prompt_ids.contains(accepted.prompt_id));
    const auto timer = link.state.turn_timers.find(accepted.prompt_id);
    ASSERT_NE(timer, link.state.turn_timers.end());
    EXPECT_EQ(timer->second.state, TurnTimerState::running);
    ASSERT_TRUE(link.state.current_turn);
    EXPECT_EQ(link.state.current_turn->prompt_id, accepted.prompt_id);
    const auto* card = last_goal_card(link.state);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->status, "Goal resumed:");
    EXPECT_EQ(card->text, "ship the release");
    ASSERT_TRUE(link.state.pending_goal_resume);
    EXPECT_EQ(link.state.pending_goal_resume->goal_id, core::GoalId("goal-a"));
    EXPECT_EQ(link.state.pending_goal_resume->lifecycle, core::make_goal_lifecycle(core::GoalLifecycleKnown::active));
  }
}

TEST(GoalResults, AResumeKeepsAViewThePreferenceHolds) {
  struct Row {
    bool preserve;
    std::uint32_t offset_after;
  };
  for (const Row row : {Row{false, 0}, Row{true, 7}}) {
    Link link(dead_url());
    link.with_runtime = false;
    link.state.preserve_viewport_on_prompt_accept = row.preserve;
    link.state.viewport.conversation_scroll_offset = 7;
    core::PromptAccepted accepted;
    accepted.prompt_id = core::PromptId::new_v7();
    send_and_handle(link, E::GoalResumed{core::GoalId("goal-a"), "x", accepted}, "GoalResumed");
    EXPECT_EQ(link.state.viewport.conversation_scroll_offset, row.offset_after) << row.preserve;
  }
}

}  // namespace
}  // namespace ow::cli::tui
