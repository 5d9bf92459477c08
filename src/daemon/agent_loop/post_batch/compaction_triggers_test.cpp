#include "daemon/agent_loop/post_batch/compaction_triggers.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/log/log.hpp"
#include "daemon/agent_loop/post_batch/testing/post_batch_testing.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/turn_policy.hpp"

namespace ow::daemon::agent_loop::post_batch {
namespace {

using testing::AnsweringStrategy;
using testing::ScriptedCompaction;
using testing::ScriptedSubject;

core::FailureReason empty_summary() { return core::FailureReason{core::FailureReason::EmptySummary{}}; }
core::FailureReason provider_failure(std::string detail) {
  return core::FailureReason{core::FailureReason::ProviderError{std::move(detail)}};
}

class CompactionTriggersTest : public turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  void SetUp() override {
    TurnRunnerImplTest::SetUp();
    reset();
  }
  // A fresh turn of the main session with fresh stand-ins.
  void reset() {
    runner_ = main_runner();
    runner_->model.model.context_window = 1000;
    strategy_ = std::make_shared<AnsweringStrategy>();
    compaction_ = std::make_shared<ScriptedCompaction>();
    failures_ = std::make_shared<CompactionFailureSlot>();
    latch_ = std::make_shared<std::atomic<bool>>(false);
    frame_ = TurnLoopFrame{};
    frame_.compaction = strategy_;
  }

  CompactionServices services() const {
    CompactionServices s;
    s.compaction = compaction_;
    s.failures = failures_;
    s.threshold_latch = latch_;
    return s;
  }
  ThresholdCompactionOutcome threshold(std::shared_ptr<turn_runner::TurnRunner> runner) {
    auto outcome = block_on(maybe_run_main_threshold_compaction(std::move(runner), &frame_, services()));
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(ThresholdCompactionOutcome{});
  }
  ThresholdCompactionOutcome threshold() { return threshold(runner_); }
  bool capacity(std::shared_ptr<turn_runner::TurnRunner> runner) {
    return block_on(attempt_main_capacity_recovery(std::move(runner), &frame_, services()));
  }
  // What the iteration loop does when it re-arms after a compaction of its own.
  void rearm_by_hand() {
    frame_.retry.stream_compaction_tried = false;
    latch_->store(false);
  }

  TurnLoopFrame frame_;
  std::shared_ptr<AnsweringStrategy> strategy_ = std::make_shared<AnsweringStrategy>();
  std::shared_ptr<ScriptedCompaction> compaction_ = std::make_shared<ScriptedCompaction>();
  std::shared_ptr<CompactionFailureSlot> failures_ = std::make_shared<CompactionFailureSlot>();
  std::shared_ptr<std::atomic<bool>> latch_ = std::make_shared<std::atomic<bool>>(false);
};

// A calibrated estimate under the boundary (850 of 1000) re-arms after each completion until the
// budget of two is spent; over it, the first compaction is the turn's only one.
TEST_F(CompactionTriggersTest, AThresholdCompactionRunsOncePerArmingAndReArmsAtMostTwice) {
  struct Row {
    std::string name;
    std::uint64_t overhead;
    std::size_t runs;
    std::uint32_t budget_left;
    bool latch_left;
  };
  const Row rows[] = {
      {"estimate stays over the boundary", 900, 1, 2, true},
      {"estimate falls under the boundary", 0, 3, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    frame_.retry.overhead_calibration = row.overhead;

    std::size_t ran = 0;
    for (int call = 0; call < 5; ++call) ran += threshold().ran ? 1 : 0;
    EXPECT_EQ(ran, row.runs);
    EXPECT_EQ(compaction_->runs(), row.runs);
    EXPECT_EQ(*strategy_->asked, static_cast<int>(row.runs)) << "a fired threshold answers without the strategy";
    EXPECT_EQ(frame_.retry.stream_compaction_rearm_budget, row.budget_left);
    EXPECT_TRUE(frame_.retry.stream_compaction_tried);
    EXPECT_EQ(latch_->load(), row.latch_left);
    for (auto reason : compaction_->reasons) EXPECT_EQ(reason, core::CompactionReason::threshold);
    for (auto trigger : compaction_->triggers) EXPECT_EQ(trigger, (ThresholdAdmission{true, false}));
  }
}

TEST_F(CompactionTriggersTest, TerminalFailuresEscalateFromTheSecondOnAndACompletionResetsTheCount) {
  frame_.retry.overhead_calibration = 900;   // no re-arm of its own
  compaction_->script = {CompactionRunOutcome::terminal(empty_summary()), CompactionRunOutcome::terminal(empty_summary()),
                         CompactionRunOutcome::terminal(provider_failure("boom")), CompactionRunOutcome::completed(),
                         CompactionRunOutcome::terminal(empty_summary())};
  struct Expect {
    bool ran;
    std::uint32_t count;
    bool escalates;
  };
  const Expect expected[] = {{false, 1, false}, {false, 2, true}, {false, 3, true}, {true, 0, false}, {false, 1, false}};
  base::log::Capture log;
  for (std::size_t call = 0; call < std::size(expected); ++call) {
    SCOPED_TRACE("call " + std::to_string(call + 1));
    const ThresholdCompactionOutcome outcome = threshold();
    const ConsecutiveCompactionFailureState state = failures_->get();
    EXPECT_EQ(outcome.ran, expected[call].ran);
    EXPECT_EQ(state.count, expected[call].count);
    ASSERT_EQ(outcome.escalation.has_value(), expected[call].escalates);
    if (outcome.escalation) {
      const auto* reminder = std::get_if<core::Message::SystemReminder>(&outcome.escalation->first.value);
      ASSERT_NE(reminder, nullptr);
      const core::Message expected_message = turn_runner::compaction_failure_escalation_message(state.count, state.last_failure);
      EXPECT_EQ(reminder->reminder.body, std::get<core::Message::SystemReminder>(expected_message.value).reminder.body);
      EXPECT_EQ(reminder->reminder.slug, "compaction_escalation");
      const auto* event = outcome.escalation->second.get_if<core::DaemonEvent::SystemReminder>();
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(event->body, reminder->reminder.body);
    }
    rearm_by_hand();
  }
  EXPECT_EQ(failures_->get().last_failure, empty_summary());
  EXPECT_EQ(log.lines_with_message("threshold compaction failed terminally; continuing turn").size(), 4u);
  EXPECT_TRUE(next_event() == std::nullopt) << "the escalation is the caller's to emit";
}

// A cancel (the developer's Esc Esc, the shutdown, a hook's cancel) is no failure: it leaves the
// count where it was, escalates nothing and is logged as a cancellation.
TEST_F(CompactionTriggersTest, ACancelledCompactionIsNeitherCountedNorEscalated) {
  frame_.retry.overhead_calibration = 900;   // no re-arm of its own
  const auto cancel = [](std::string_view text) {
    return CompactionRunOutcome::cancelled(core::FailureReason{core::FailureReason::InternalError{std::string(text)}});
  };
  compaction_->script = {CompactionRunOutcome::terminal(empty_summary()), cancel("compaction cancelled: UserCancelled"),
                         cancel("compaction cancelled by user"), CompactionRunOutcome::terminal(empty_summary())};
  const std::pair<std::uint32_t, bool> expected[] = {{1, false}, {1, false}, {1, false}, {2, true}};
  base::log::Capture log;
  for (std::size_t call = 0; call < std::size(expected); ++call) {
    SCOPED_TRACE("call " + std::to_string(call + 1));
    const ThresholdCompactionOutcome outcome = threshold();
    EXPECT_FALSE(outcome.ran);
    EXPECT_EQ(failures_->get().count, expected[call].first);
    EXPECT_EQ(outcome.escalation.has_value(), expected[call].second);
    rearm_by_hand();
  }
  EXPECT_EQ(log.lines_with_message("threshold compaction cancelled; continuing turn").size(), 2u);
  EXPECT_EQ(log.lines_with_message("threshold compaction failed terminally; continuing turn").size(), 2u);

  // The capacity path alike.
  reset();
  compaction_->script = {cancel("compaction cancelled by shutdown")};
  EXPECT_FALSE(capacity(runner_));
  EXPECT_EQ(failures_->get().count, 0u);
}

// The task's cancellation texts, and only they, make a cancelled outcome.
TEST(CompactionRunOutcome, EndedTellsACancellationFromAFailure) {
  using R = core::FailureReason;
  for (std::string_view text : {"compaction cancelled by user", "compaction cancelled by shutdown",
                                "compaction cancelled: UserCancelled", "compaction cancelled: Shutdown",
                                "pre_compaction hook blocked compaction"}) {
    EXPECT_EQ(CompactionRunOutcome::ended(R{R::InternalError{std::string(text)}}).kind, CompactionRunOutcome::Kind::cancelled)
        << text;
  }
  EXPECT_EQ(CompactionRunOutcome::ended(R{R::InternalError{"pre_compaction hook suppressed compaction"}}).kind,
            CompactionRunOutcome::Kind::terminal_failure);
  EXPECT_EQ(CompactionRunOutcome::ended(R{R::ProviderError{"compaction cancelled by user"}}).kind,
            CompactionRunOutcome::Kind::terminal_failure);
}

// The in-process exec's strategy never compacts. Before a request that follows a tool batch,
// past the threshold, the step ends the turn with the local context-too-large error, which went
// out as the turn's model error; before the first request (the prompt as sent, the pre-send
// guard's to judge) and at the end of an answer nothing stops.
TEST_F(CompactionTriggersTest, AFailClosedTurnStopsAfterABatchPastTheThresholdWithoutCompacting) {
  frame_.compaction = std::make_shared<FailClosedCompaction>();
  runner_->attempt.last_usage = std::make_shared<rt::Locked<std::optional<usage::UsageSnapshot>>>();
  const auto models_errors = [this] {
    std::size_t n = 0;
    while (std::optional<core::DaemonEvent> sent = next_event()) n += sent->get_if<core::DaemonEvent::ModelError>() ? 1 : 0;
    return n;
  };
  frame_.retry.iteration = 2;
  EXPECT_TRUE(block_on(run_threshold_compaction_before_request(runner_, &frame_, services())).has_value())
      << "under the threshold";

  runner_->attempt.last_usage->set(usage::UsageSnapshot{950, 10, std::nullopt, std::nullopt});
  frame_.retry.iteration = 1;
  EXPECT_TRUE(block_on(run_threshold_compaction_before_request(runner_, &frame_, services())).has_value())
      << "the first request";
  auto answered = block_on(maybe_run_main_threshold_compaction(runner_, &frame_, services()));
  ASSERT_TRUE(answered.has_value()) << "the end of an answer";
  EXPECT_FALSE(answered->ran);
  EXPECT_EQ(models_errors(), 0u);

  frame_.retry.iteration = 2;
  auto over = block_on(run_threshold_compaction_before_request(runner_, &frame_, services()));
  ASSERT_FALSE(over.has_value());
  const core::ProviderError* error = over.error().provider_error();
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(std::holds_alternative<core::ProviderError::ContextTooLarge>(error->v));
  EXPECT_EQ(models_errors(), 1u) << "the refusal went out as the turn's model error";
  EXPECT_EQ(compaction_->runs(), 0u);
  EXPECT_FALSE(latch_->load());
}

TEST_F(CompactionTriggersTest, MainSessionPathsThatDoNotCompact) {
  struct Row {
    std::string name;
    std::function<void()> setup;
    bool fired_after;
    bool latch_after;
    std::size_t runs;
  };
  const Row rows[] = {
      {"the strategy refuses", [this] { strategy_->answer = std::optional<ThresholdAdmission>{}; },
       false, false, 0},
      {"the latch is already claimed", [this] { latch_->store(true); }, false, true, 0},
      {"no application state keeps the latch", [this] { runner_->session.app.reset(); }, true,
       true, 0},
      {"the orchestrator declines",
       [this] { compaction_->script = {CompactionRunOutcome::declined("suppressed")}; }, true,
       true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    row.setup();
    base::log::Capture log;
    const ThresholdCompactionOutcome outcome = threshold();
    EXPECT_EQ(outcome, ThresholdCompactionOutcome{});
    EXPECT_EQ(frame_.retry.stream_compaction_tried, row.fired_after);
    EXPECT_EQ(latch_->load(), row.latch_after);
    EXPECT_EQ(compaction_->runs(), row.runs);
    EXPECT_EQ(failures_->get().count, 0u);
    EXPECT_TRUE(log.lines_with_message("threshold compaction failed terminally; continuing turn").empty());
  }
}

TEST_F(CompactionTriggersTest, AnAdmissionErrorIsTheTurnsError) {
  strategy_->answer = std::unexpected(TurnError::event_dispatch_failed());
  auto outcome = block_on(maybe_run_main_threshold_compaction(runner_, &frame_, services()));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), TurnError::event_dispatch_failed());
  EXPECT_FALSE(frame_.retry.stream_compaction_tried);
  EXPECT_EQ(compaction_->runs(), 0u);
}

TEST_F(CompactionTriggersTest, ASubagentCompactsUnderItsSubjectsClaimAndNeverCountsFailures) {
  struct Row {
    std::string name;
    bool has_subject;
    bool suppressed;
    bool already_active;
    std::optional<CompactionRunOutcome> outcome;   // none: no run expected
    bool ran;
    std::string debug_line;
  };
  const Row rows[] = {
      {"no subject", false, false, false, std::nullopt, false, ""},
      {"suppression window", true, true, false, std::nullopt, false,
       "subagent threshold compaction declined: suppression window active"},
      {"another compaction active", true, false, true, std::nullopt, false,
       "subagent threshold compaction declined: compaction already active"},
      {"completed", true, false, false, CompactionRunOutcome::completed(), true, ""},
      {"terminal failure", true, false, false, CompactionRunOutcome::terminal(empty_summary()), false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    frame_.retry.overhead_calibration = 900;
    auto subject = std::make_shared<ScriptedSubject>();
    subject->suppressed_window = row.suppressed;
    if (row.already_active) subject->active = core::CompactionId::new_v7();
    if (row.has_subject) compaction_->subject = subject;
    if (row.outcome) compaction_->script = {*row.outcome};
    int warmed = 0;
    CompactionServices s = services();
    s.warm_after_subagent_compaction = [&warmed] { ++warmed; };
    auto sub = subagent_runner("h1");
    sub->model.model.context_window = 1000;
    sub->model.model.compaction_threshold = 0.1F;   // the capped overhead (200) stays over 150: no re-arm

    base::log::Capture log;
    auto outcome = block_on(maybe_run_main_threshold_compaction(sub, &frame_, s));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->ran, row.ran);
    EXPECT_FALSE(outcome->escalation.has_value());
    EXPECT_TRUE(frame_.retry.stream_compaction_tried) << "set even when the attempt is declined";
    EXPECT_FALSE(latch_->load()) << "sub-agents have no latch";
    EXPECT_EQ(compaction_->runs(), row.outcome ? 1u : 0u);
    if (row.outcome) {
      EXPECT_EQ(compaction_->claimed_while_running, std::vector<bool>{true});
      EXPECT_EQ(subject->finished, 1);
      EXPECT_FALSE(subject->active.has_value());
    }
    EXPECT_EQ(warmed, row.ran ? 1 : 0);
    EXPECT_EQ(failures_->get().count, 0u);
    if (!row.debug_line.empty()) {
      EXPECT_EQ(log.lines_with_message(row.debug_line).size(), 1u);
    }
    EXPECT_EQ(frame_.history_rewind_checkpoint, std::optional<std::size_t>(0)) << "the checkpoint is reset in every case";
  }
}

TEST_F(CompactionTriggersTest, CapacityRecoveryRunsOncePerArming) {
  const std::uint64_t counter_before = app_->session.session_history.mutation_counter->load();
  base::log::Capture log;
  EXPECT_TRUE(capacity(runner_));
  ASSERT_EQ(compaction_->reasons, std::vector<core::CompactionReason>{core::CompactionReason::capacity_rejection});
  EXPECT_EQ(compaction_->triggers.front(), std::nullopt) << "the orchestrator's fixed trigger";
  const std::uint64_t length = memory().size();
  EXPECT_EQ(frame_.retry.capacity_recovery_checkpoint,
            (std::pair<std::uint64_t, std::uint64_t>{app_->session.session_history.mutation_counter->load(), length}));
  EXPECT_GE(frame_.retry.capacity_recovery_checkpoint->first, counter_before);
  log.clear();

  EXPECT_FALSE(capacity(runner_));
  EXPECT_EQ(compaction_->runs(), 1u);
  EXPECT_EQ(frame_.retry.capacity_recovery_attempts_used, 1u);
  EXPECT_TRUE(log.lines().empty()) << "the second call says nothing";
}

TEST_F(CompactionTriggersTest, CapacityRecoveryFailuresAreCountedOrWarned) {
  struct Row {
    std::string name;
    std::optional<CompactionRunOutcome> outcome;   // none: no application state
    std::string warning;
    std::uint32_t failures;
  };
  const Row rows[] = {
      {"terminal failure", CompactionRunOutcome::terminal(empty_summary()), "capacity recovery compaction failed terminally", 1},
      {"declined", CompactionRunOutcome::declined("compaction already active"), "capacity recovery compaction was declined", 0},
      {"no application state", std::nullopt, "capacity recovery has no app state; declining pre-send recovery", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    frame_.retry.capacity_recovery_attempts_used = std::numeric_limits<std::uint32_t>::max();
    if (row.outcome) {
      compaction_->script = {*row.outcome};
    } else {
      runner_->session.app.reset();
    }
    base::log::Capture log;
    EXPECT_FALSE(capacity(runner_));
    EXPECT_TRUE(frame_.retry.capacity_recovery_attempted);
    EXPECT_EQ(frame_.retry.capacity_recovery_attempts_used, std::numeric_limits<std::uint32_t>::max()) << "saturates";
    EXPECT_FALSE(frame_.retry.capacity_recovery_checkpoint.has_value());
    EXPECT_EQ(failures_->get().count, row.failures);
    EXPECT_EQ(log.lines_with_message(row.warning).size(), 1u);
    EXPECT_EQ(compaction_->runs(), row.outcome ? 1u : 0u);
  }
}

TEST(ConsecutiveCompactionFailureState, CountsSaturateAndTheLastFailureIsReplaced) {
  CompactionFailureSlot slot;
  slot.with([](ConsecutiveCompactionFailureState& s) { s.count = std::numeric_limits<std::uint32_t>::max() - 1; });
  EXPECT_EQ(record_terminal_compaction_failure(slot, empty_summary()).count, std::numeric_limits<std::uint32_t>::max());
  const ConsecutiveCompactionFailureState copy = record_terminal_compaction_failure(slot, provider_failure("late"));
  EXPECT_EQ(copy.count, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(copy.last_failure, provider_failure("late"));
  EXPECT_EQ(slot.get(), copy);
}

// Both implementations: every run is one of the three outcomes (a declined one says why), and a
// subject, when there is one, holds one active compaction until it is finished.
TEST_F(CompactionTriggersTest, SummaryCompactionContract) {
  auto scripted = std::make_shared<ScriptedCompaction>();
  scripted->subject = std::make_shared<ScriptedSubject>();
  scripted->script = {CompactionRunOutcome::declined("busy")};
  // The session's own runs a sub-agent's request here: a main-session run would compact.
  const std::pair<std::string, std::shared_ptr<SummaryCompaction>> implementations[] = {
      {"session", session_summary_compaction()}, {"scripted", scripted}};
  for (const auto& [name, implementation] : implementations) {
    SCOPED_TRACE(name);
    std::optional<ThresholdAdmission> trigger = ThresholdAdmission{false, true};
    std::shared_ptr<turn_runner::TurnRunner> asker = name == "session" ? subagent_runner("h1") : runner_;
    CompactionRunOutcome run =
        block_on(implementation->run_compaction_with_held_slot(asker, core::CompactionReason::threshold, trigger));
    if (run.kind == CompactionRunOutcome::Kind::declined) {
      EXPECT_FALSE(run.error.empty());
    }
    std::shared_ptr<CompactionSubject> subject = implementation->subagent(*subagent_runner("h1"));
    if (!subject) continue;
    const core::CompactionId first = core::CompactionId::new_v7();
    ASSERT_TRUE(subject->try_claim_active(first));
    EXPECT_FALSE(subject->try_claim_active(core::CompactionId::new_v7()));
    run = block_on(implementation->run_compaction_task(runner_, subject, first, ThresholdAdmission{true, true}));
    subject->finish();
    EXPECT_TRUE(subject->try_claim_active(core::CompactionId::new_v7()));
  }
  const CompactionRunOutcome declined = block_on(session_summary_compaction()->run_compaction_with_held_slot(
      subagent_runner("h1"), core::CompactionReason::capacity_rejection, std::nullopt));
  EXPECT_EQ(declined, CompactionRunOutcome::declined(std::string(kSubagentCompactionUnavailable)));
  EXPECT_EQ(session_summary_compaction()->subagent(*subagent_runner("h1")), nullptr);
}

}  // namespace
}  // namespace ow::daemon::agent_loop::post_batch
