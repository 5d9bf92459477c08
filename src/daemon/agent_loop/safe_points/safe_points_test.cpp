#include "daemon/agent_loop/safe_points/safe_points.hpp"

#include <boost/json.hpp>

#include "config/effective_config.hpp"
#include "daemon/agent_loop/safe_points/safe_point_services.hpp"
#include "daemon/agent_loop/safe_points/testing/safe_points_testing.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::agent_loop::safe_points {
namespace {

using history::testing::FaultyFileSystem;
using history::testing::FsOp;
using testing::HasSubstr;
using Control = state::PendingGoalControl;
using Outcome = std::expected<SafePointOutcome, TurnError>;

class SafePointsTest : public testing::SafePointTest {
 protected:
  Outcome safe_point(std::uint32_t empty_responses = 0, std::shared_ptr<TurnRunner> runner = nullptr) {
    return block_on(apply_pending_goal_control_at_safe_point(runner ? runner : runner_, empty_responses));
  }
  void queue_control(Control::Kind kind, std::string goal_id) {
    app_->session.pending_goal_control.set(Control{kind, core::GoalId(std::move(goal_id))});
  }
  bool control_waiting() const { return app_->session.pending_goal_control.get().has_value(); }
  // The reiterated user messages on disk (continuations and resumes), in order.
  std::vector<std::string> reiterated() const {
    std::vector<std::string> out;
    for (const auto& m : on_disk()) {
      const auto* u = std::get_if<core::Message::User>(&m.value);
      if (u && u->kind == core::MessageUserKind::reiterated) out.push_back(u->content);
    }
    return out;
  }
  std::vector<std::string> reminder_slugs() const {
    std::vector<std::string> out;
    for (const auto& m : on_disk()) {
      if (const auto* r = std::get_if<core::Message::SystemReminder>(&m.value)) out.push_back(r->reminder.slug);
    }
    return out;
  }
  std::shared_ptr<testing::AnsweringGoalServices> answering() {
    auto goals = std::make_shared<testing::AnsweringGoalServices>();
    services_->goals = goals;
    return goals;
  }
};

TEST_F(SafePointsTest, ACancelledTurnOrAQueuedReloadTakesNothingIn) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "reload queued");
    auto [cancel_sender, cancel_receiver] = rt::watch::channel<std::uint64_t>(0);
    runner_->signals.turn_cancel.emplace(cancel_receiver);
    if (cancel) cancel_sender.send_replace(1);
    app_->session.reload_queued.set(!cancel);
    ASSERT_TRUE(queue("typed meanwhile"));
    queue_control(Control::Kind::queued_clear, "g1");
    set_goal(goal("g1", core::GoalLifecycleKnown::active));

    const Outcome outcome = safe_point();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, cancel ? SafePointOutcome::cancelled : SafePointOutcome::reload_queued);
    EXPECT_EQ(queued_contents(), (std::vector<std::string>{"typed meanwhile"}));
    EXPECT_TRUE(control_waiting());
    EXPECT_TRUE(on_disk().empty());
    EXPECT_TRUE(events().empty());
    app_->session.pending_turn_input.set({});
  }
}

TEST_F(SafePointsTest, QueuedInputIsTakenBeforeAGoalControlWhichWaitsForTheNextSafePoint) {
  set_goal(goal("g1", core::GoalLifecycleKnown::active));
  ASSERT_TRUE(queue("next question"));
  queue_control(Control::Kind::queued_clear, "g1");

  auto first = safe_point();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, SafePointOutcome::input_drained);
  EXPECT_TRUE(control_waiting());
  EXPECT_TRUE(session_state().goal.has_value());

  auto second = safe_point();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, SafePointOutcome::settled) << "the goal is cleared, so nothing continues";
  EXPECT_FALSE(control_waiting());
  EXPECT_FALSE(session_state().goal.has_value());
  const auto log = on_disk();
  // The goal record, then the unflagging of the cleared goal's file.
  ASSERT_GE(log.size(), 2u);
  const auto& cleared = std::get<core::Message::StateUpdate>(log[log.size() - 2].value).delta;
  EXPECT_EQ(cleared, (core::StateDelta{core::StateDelta::GoalMetadataChanged{core::GoalTransitionKnown::cleared, std::nullopt}}));
  EXPECT_TRUE(std::holds_alternative<core::StateDelta::UnflagImportant>(
      std::get<core::Message::StateUpdate>(log.back().value).delta.v));
}

TEST_F(SafePointsTest, ASubagentNeverTakesGoalControlsNorContinues) {
  set_goal(goal("g1", core::GoalLifecycleKnown::active));
  queue_control(Control::Kind::queued_resume, "g1");
  for (const bool shares_state : {false, true}) {
    SCOPED_TRACE(shares_state ? "sharing the application state" : "on its own");
    auto sub = subagent_runner("sub");
    if (shares_state) sub->session.app = app_;
    const Outcome outcome = safe_point(2, sub);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, SafePointOutcome::settled);
    EXPECT_TRUE(control_waiting());
    EXPECT_TRUE(on_disk().empty());
    EXPECT_TRUE(sub->emitter.conversation->get().empty());
  }
}

TEST_F(SafePointsTest, WithoutAGoalTheSafePointSettles) {
  const Outcome outcome = safe_point(3);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, SafePointOutcome::settled);
  EXPECT_TRUE(on_disk().empty());
}

TEST_F(SafePointsTest, ADiscardedControlLetsTheContinuationRun) {
  struct Row {
    std::string name;
    Control::Kind kind;
    std::string message;
  };
  const Row rows[] = {
      {"a clear for a goal already replaced", Control::Kind::queued_clear,
       "queued goal clear discarded: goal no longer present at the safe point"},
      {"a resume for a goal no longer resumable", Control::Kind::queued_resume,
       "queued goal resume discarded: goal no longer resumable at the safe point"},
      {"an agent resume the goal service refuses", Control::Kind::agent_resume,
       "agent resume discarded at safe point: ineligible"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_goal(goal("g2", core::GoalLifecycleKnown::active));
    queue_control(row.kind, row.kind == Control::Kind::queued_clear ? "g1" : "g2");
    const std::size_t continuations = reiterated().size();
    base::log::Capture logs;
    const Outcome outcome = safe_point();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, SafePointOutcome::goal_continues);
    EXPECT_FALSE(control_waiting()) << "a taken control is never put back";
    const auto lines = logs.lines_with_message(row.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("\"goal_id\":\"g"));
    EXPECT_EQ(reiterated().size(), continuations + 1) << "the continuation step still ran";
    EXPECT_EQ(session_state().goal->id.as_str(), "g2");
  }
}

TEST_F(SafePointsTest, AQueuedResumeReactivatesTheGoalWithItsContinuation) {
  core::CurrentGoal paused = goal("g1", core::GoalLifecycleKnown::paused, 9);
  set_goal(paused);
  queue_control(Control::Kind::queued_resume, "g1");

  const Outcome outcome = safe_point();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, SafePointOutcome::goal_continues);
  const auto log = on_disk();
  ASSERT_EQ(log.size(), 3u);
  const auto& change = std::get<core::StateDelta::GoalMetadataChanged>(std::get<core::Message::StateUpdate>(log[0].value).delta.v);
  // The resume resets the goal's fuel latch in the same batch.
  const auto& latch = std::get<core::StateDelta::ScratchWrite>(std::get<core::Message::StateUpdate>(log[2].value).delta.v);
  EXPECT_EQ(latch.key, "goal/g1/fuel_exhausted_notified");
  EXPECT_EQ(latch.value, boost::json::value(false));
  EXPECT_EQ(change.transition, core::GoalTransitionKnown::resumed);
  ASSERT_TRUE(change.goal);
  EXPECT_EQ(change.goal->lifecycle, core::GoalLifecycleKnown::active);
  EXPECT_EQ(change.goal->continuation_count, 0u) << "a resumed goal starts its fuel afresh";
  const auto& resume = std::get<core::Message::User>(log[1].value);
  EXPECT_EQ(resume.kind, core::MessageUserKind::reiterated);
  EXPECT_EQ(resume.content, turn_runner_impl::text_policy::goal_resume_continuation_text(*change.goal, ""));
  EXPECT_EQ(session_state().goal, change.goal);
}

TEST_F(SafePointsTest, TwoEmptyResponsesPauseTheGoalWithOneReminder) {
  answering();
  set_goal(goal("g1", core::GoalLifecycleKnown::active));

  const Outcome one = safe_point(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, SafePointOutcome::goal_continues) << "one empty response does not pause";
  EXPECT_TRUE(reminder_slugs().empty());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Outcome two = safe_point(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, SafePointOutcome::settled);
  }
  EXPECT_EQ(reminder_slugs(), (std::vector<std::string>{"goal-paused"})) << "latched: given once";
  EXPECT_EQ(reiterated().size(), 1u) << "no continuation while paused";
  EXPECT_EQ(session_state().session_scratch.at("goal/g1/empty_response_paused"), boost::json::value(true));
}

TEST_F(SafePointsTest, EveryTwelfthContinuationAddsTheGoalReminder) {
  answering();
  set_goal(goal("g1", core::GoalLifecycleKnown::active));
  for (int i = 1; i <= 25; ++i) {
    const Outcome outcome = safe_point();
    ASSERT_TRUE(outcome);
    ASSERT_EQ(*outcome, SafePointOutcome::goal_continues);
  }
  EXPECT_EQ(session_state().goal->continuation_count, 25u);
  // The reminder follows the 12th and the 24th continuation message.
  std::vector<std::size_t> continuations_before_reminder;
  std::size_t continuations = 0;
  for (const auto& m : on_disk()) {
    if (const auto* u = std::get_if<core::Message::User>(&m.value); u && u->kind == core::MessageUserKind::reiterated)
      ++continuations;
    if (const auto* r = std::get_if<core::Message::SystemReminder>(&m.value); r && r->reminder.slug == "goal-reminder")
      continuations_before_reminder.push_back(continuations);
  }
  EXPECT_EQ(continuations_before_reminder, (std::vector<std::size_t>{12, 24}));
}

// The continuations are numbered 1/limit to limit/limit, and the driver stops at the limit.
TEST_F(SafePointsTest, ContinuationsAreNumberedUpToTheLimitAndStopThere) {
  answering();
  auto effective = std::make_shared<config::EffectiveConfig>();
  effective->config.daemon.emplace();
  effective->config.daemon->goal_driver.max_continuations_per_goal = 3;
  runner_->session.config = effective;
  set_goal(goal("g1", core::GoalLifecycleKnown::active));
  for (int i = 1; i <= 3; ++i) {
    const Outcome outcome = safe_point();
    ASSERT_TRUE(outcome);
    ASSERT_EQ(*outcome, SafePointOutcome::goal_continues) << i;
  }
  const Outcome spent = safe_point();
  ASSERT_TRUE(spent);
  EXPECT_EQ(*spent, SafePointOutcome::settled);
  const std::vector<std::string> texts = reiterated();
  ASSERT_EQ(texts.size(), 3u);
  const char* const want[][2] = {{"Continuation: 1/3\n", "after this one: 2\n"},
                                 {"Continuation: 2/3\n", "after this one: 1\n"},
                                 {"Continuation: 3/3\n", "after this one: 0\n"}};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_THAT(texts[i], HasSubstr(want[i][0]));
    EXPECT_THAT(texts[i], HasSubstr(want[i][1]));
  }
  EXPECT_EQ(session_state().goal->continuation_count, 3u);
}

// The goal reminder is announced once it is durable, and a configuration that lists it as
// disabled leaves it out.
TEST_F(SafePointsTest, TheGoalReminderIsAnnouncedUnlessItIsDisabled) {
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "disabled" : "enabled");
    answering();
    auto effective = std::make_shared<config::EffectiveConfig>();
    if (disabled) {
      effective->config.daemon.emplace();
      effective->config.daemon->system_reminders.disabled = {"goal-reminder"};
    }
    runner_->session.config = effective;
    set_goal(goal("g1", core::GoalLifecycleKnown::active));
    const std::size_t before = on_disk().size();
    (void)events();
    std::size_t announced = 0;
    for (int i = 1; i <= 12; ++i) {
      const Outcome outcome = safe_point();
      ASSERT_TRUE(outcome);
      for (const auto& e : of<core::DaemonEvent::SystemReminder>(events())) announced += e.slug == "goal-reminder" ? 1 : 0;
    }
    std::size_t written = 0;
    const std::vector<core::Message> log = on_disk();
    for (std::size_t i = before; i < log.size(); ++i)
      if (const auto* r = std::get_if<core::Message::SystemReminder>(&log[i].value); r && r->reminder.slug == "goal-reminder")
        ++written;
    EXPECT_EQ(written, disabled ? 0u : 1u);
    EXPECT_EQ(announced, written);
  }
}

TEST_F(SafePointsTest, AnExhaustedGoalIsToldOnce) {
  answering();
  set_goal(goal("g1", core::GoalLifecycleKnown::active, 50));
  for (int round = 0; round < 2; ++round) {
    const Outcome outcome = safe_point();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, SafePointOutcome::settled);
  }
  EXPECT_EQ(reminder_slugs(), (std::vector<std::string>{"goal-fuel"}));
  EXPECT_TRUE(reiterated().empty());
  EXPECT_EQ(session_state().session_scratch.at("goal/g1/fuel_exhausted_notified"), boost::json::value(true));
}

TEST_F(SafePointsTest, AFailedGoalWriteEndsTheTurnAndTheControlIsNotRetried) {
  struct Row {
    std::string name;
    std::optional<Control::Kind> control;
    core::GoalLifecycle lifecycle;
    std::string error;
  };
  const Row rows[] = {
      {"the continuation", std::nullopt, core::GoalLifecycleKnown::active, "goal continuation persistence failed: "},
      {"a queued clear", Control::Kind::queued_clear, core::GoalLifecycleKnown::active,
       "queued goal clear persistence failed: "},
      {"a queued resume", Control::Kind::queued_resume, core::GoalLifecycleKnown::paused,
       "queued goal resume persistence failed: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_goal(goal("g1", row.lifecycle));
    if (row.control) queue_control(*row.control, "g1");
    FaultyFileSystem seam({{FsOp::fsync, "log.jsonl", 1, EIO}});
    Outcome outcome;
    {
      base::ScopedFileSystem installed(seam);
      outcome = safe_point();
    }
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().display(), HasSubstr(row.error));
    EXPECT_FALSE(control_waiting());
    EXPECT_EQ(session_state().goal->lifecycle, row.lifecycle) << "nothing applied without the write";
    EXPECT_TRUE(on_disk().empty());
  }
}

TEST(SafePointErrors, AGoalControlPersistErrorNamesItsLabel) {
  const TurnError error = queued_goal_control_persist_error("agent goal resume", "disk full");
  EXPECT_THAT(error.display(), HasSubstr("agent goal resume persistence failed: disk full"));
  ASSERT_NE(error.provider_error(), nullptr);
}

TEST_F(SafePointsTest, ASafePointMessageIsAReiteratedUserMessage) {
  ASSERT_TRUE(block_on(append_safe_point_message(runner_, "keep going", prompt_)));
  const auto log = on_disk();
  ASSERT_EQ(log.size(), 1u);
  const auto& user = std::get<core::Message::User>(log[0].value);
  EXPECT_EQ(user.content, "keep going");
  EXPECT_EQ(user.kind, core::MessageUserKind::reiterated);
  EXPECT_EQ(user.prompt_id, prompt_);
}

}  // namespace
}  // namespace ow::daemon::agent_loop::safe_points
