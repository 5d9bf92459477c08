#include "daemon/agent_loop/turn_loop/run_with_compaction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "config/loader/environment.hpp"
#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"
#include "daemon/agent_loop/turn_loop/turn_phases.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"
#include "daemon/turn_runner/request_preparation.hpp"

namespace ow::daemon::agent_loop {
namespace {

using turn_runner::TurnRunner;

// Test doubles at the phase seams: every phase goes on, each response asks for one tool until
// `tool_responses` ran out, the completion ends the turn. Hooks let a test act while a phase is
// pending.
class StubPhases final : public IterationPhases {
 public:
  int tool_responses = 1000;
  int retries_before_start = 0;          // provider attempts that give their iteration back
  std::function<void()> during_batch;    // runs while the tool batch is pending
  std::optional<LoopControl> shaping_answer;
  std::shared_ptr<TurnRunner> runner;

  int provider_calls = 0;
  int finalized = 0;
  std::vector<std::uint64_t> attempts_seen;   // the liveness record at each provider call
  std::vector<std::uint64_t> preparation_attempts;

  rt::Task<PhaseResult> assemble_request(std::shared_ptr<TurnRunner>, TurnLoopFrame*) override {
    co_return LoopControl{LoopControl::Continue{}};
  }
  rt::Task<PhaseResult> run_pre_model_turn_hooks_and_queue_safe_point(std::shared_ptr<TurnRunner>,
                                                                      TurnLoopFrame*) override {
    co_return LoopControl{LoopControl::Continue{}};
  }
  rt::Task<PhaseResult> shape_and_commit_request(std::shared_ptr<TurnRunner>, TurnLoopFrame*,
                                                 RequestPreparationContext* preparation) override {
    preparation_attempts.push_back(preparation->attempt_sequence);
    if (shaping_answer) co_return *shaping_answer;
    co_return LoopControl{LoopControl::Continue{}};
  }
  rt::Task<std::expected<ProviderStreamStart, TurnError>> start_provider_stream(std::shared_ptr<TurnRunner> r,
                                                                                TurnLoopFrame* frame,
                                                                                RequestPreparationContext*) override {
    ++provider_calls;
    if (r->health.provider_stream_liveness) attempts_seen.push_back(r->health.provider_stream_liveness->get().attempt);
    if (retries_before_start > 0) {
      --retries_before_start;
      frame->retry.give_back_iteration();
      co_return ProviderStreamStart{ProviderStreamStart::Restart{}};
    }
    co_return ProviderStreamStart{ProviderStreamStart::Started{}};
  }
  rt::Task<PhaseResult> consume_provider_attempt(std::shared_ptr<TurnRunner>, TurnLoopFrame*, StartedProviderStream*,
                                                 StreamAccumulators*) override {
    co_return LoopControl{LoopControl::Continue{}};
  }
  rt::Task<PhaseResult> finalize_stream_and_assistant_message(std::shared_ptr<TurnRunner>, TurnLoopFrame*,
                                                              StreamAccumulators*) override {
    ++finalized;
    FinalizedResponse response;
    if (tool_responses > 0) {
      --tool_responses;
      response.tool_calls.push_back(core::ContentBlock::ToolUse{"call-" + std::to_string(finalized), "read", {}, {}});
    } else {
      response.has_visible_content = true;
    }
    co_return LoopControl{LoopControl::Proceed{std::move(response)}};
  }
  rt::Task<PhaseResult> execute_tool_batch(std::shared_ptr<TurnRunner>, TurnLoopFrame*, FinalizedResponse*) override {
    if (during_batch) during_batch();
    co_return LoopControl{LoopControl::Continue{}};
  }
  rt::Task<PhaseResult> complete_no_tool_response(std::shared_ptr<TurnRunner>, TurnLoopFrame*,
                                                  FinalizedResponse*) override {
    co_return LoopControl{LoopControl::Return{TurnResult(TurnSuccess{false})}};
  }
};

class RecordingBreaker final : public turn_runner_impl::TitleInferenceBreaker {
 public:
  int asked = 0;
  turn_runner_impl::TitleInferenceDecision retry_decision(base::Timestamp) override {
    ++asked;
    return {};
  }
  void start_episode() override {}
};

class TurnLoopTest : public turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  // Watches, phases and a budget on a runner of the fixture.
  std::shared_ptr<TurnRunner> wire(std::shared_ptr<TurnRunner> runner, std::uint32_t max_tool_turns) {
    runner->signals.turn_cancel.emplace(cancel_.second);
    runner->signals.shutdown.emplace(shutdown_->second);
    runner->identity.max_tool_turns = max_tool_turns;
    runner->session.environment = std::make_shared<config::MapEnvironment>();
    runner->session.phases = phases_;
    phases_->runner = runner;
    return runner;
  }

  TurnResult run(std::shared_ptr<TurnRunner> runner) {
    return block_on(run_with_compaction(std::move(runner), std::make_shared<SessionCompaction>()));
  }

  std::vector<core::DaemonEvent> drain() {
    std::vector<core::DaemonEvent> all;
    while (auto e = next_event()) all.push_back(std::move(*e));
    return all;
  }
  template <class T>
  std::vector<T> events_of() {
    std::vector<T> out;
    for (auto& e : drain()) {
      if (const T* v = e.get_if<T>()) out.push_back(*v);
    }
    return out;
  }
  void cancel() { cancel_.first.send_modify([](std::uint64_t& n) { ++n; }); }
  void drop_shutdown_sender() { shutdown_.reset(); }

  std::pair<rt::watch::Sender<std::uint64_t>, rt::watch::Receiver<std::uint64_t>> cancel_ =
      rt::watch::channel<std::uint64_t>(0);
  std::optional<std::pair<rt::watch::Sender<bool>, rt::watch::Receiver<bool>>> shutdown_{rt::watch::channel<bool>(false)};
  std::shared_ptr<StubPhases> phases_ = std::make_shared<StubPhases>();
};

core::ProviderError cap_of(std::uint32_t n) {
  return core::ProviderError{core::ProviderError::IterationCapReached{n, std::nullopt}};
}

TEST_F(TurnLoopTest, SpentBudgetEndsAtTheNextLoopTopMainSucceedsSubAgentFails) {
  struct Row {
    bool main;
    TurnResult expected;
  };
  for (const Row& row : {Row{true, TurnResult(TurnSuccess{false})},
                         Row{false, TurnResult(std::unexpect, TurnError::provider(cap_of(1)))}}) {
    SCOPED_TRACE(row.main ? "main" : "sub-agent");
    phases_ = std::make_shared<StubPhases>();
    auto runner = wire(row.main ? main_runner() : subagent_runner("sa-1"), 1);
    EXPECT_EQ(run(runner), row.expected);
    EXPECT_EQ(phases_->provider_calls, 1);
    auto errors = events_of<core::DaemonEvent::ModelError>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error, cap_of(1));
    EXPECT_EQ(errors[0].error.display(), "turn reached the iteration cap of 1 tool turns without text completion");
  }
}

TEST_F(TurnLoopTest, TheEnvironmentOverrideSetsTheBudget) {
  auto runner = wire(main_runner(), 50);
  runner->session.environment =
      std::make_shared<config::MapEnvironment>(std::map<std::string, std::string, std::less<>>{
          {"OSTRAWIND_TEST_MAX_TOOL_TURNS", "+2"}});
  EXPECT_EQ(run(runner), TurnResult(TurnSuccess{false}));
  EXPECT_EQ(phases_->finalized, 2);
  auto errors = events_of<core::DaemonEvent::ModelError>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error, cap_of(2));
}

TEST_F(TurnLoopTest, ARetriedAttemptDoesNotSpendBudgetAndAttemptsKeepCounting) {
  auto runner = wire(main_runner(), 2);
  runner->health.provider_stream_liveness = provider_health::new_provider_stream_liveness().first;
  phases_->retries_before_start = 1;
  EXPECT_EQ(run(runner), TurnResult(TurnSuccess{false}));
  EXPECT_EQ(phases_->finalized, 2);
  EXPECT_EQ(phases_->provider_calls, 3);
  EXPECT_THAT(phases_->attempts_seen, ::testing::ElementsAre(1, 2, 3));
  EXPECT_THAT(phases_->preparation_attempts, ::testing::ElementsAre(1, 2, 3));
}

TEST_F(TurnLoopTest, TitleInferenceSeesTheCompletedIterations) {
  // Inference is due after 3 completed iterations: asked in iterations 4 and 5, not in 3.
  auto runner = wire(main_runner(), 5);
  auto breaker = std::make_shared<RecordingBreaker>();
  runner->session.title_inference_breaker = breaker;
  EXPECT_EQ(run(runner), TurnResult(TurnSuccess{false}));
  EXPECT_EQ(phases_->finalized, 5);
  EXPECT_EQ(breaker->asked, 2);
}

TEST_F(TurnLoopTest, CancelDuringAPhaseEndsAtTheNextLoopTopWithoutAnotherProviderCall) {
  auto runner = wire(main_runner(), 10);
  phases_->during_batch = [this] { cancel(); };
  EXPECT_EQ(run(runner), TurnResult(TurnSuccess{true}));
  EXPECT_EQ(phases_->provider_calls, 1);
  EXPECT_EQ(events_of<core::DaemonEvent::TurnCancelled>().size(), 1u);
}

TEST_F(TurnLoopTest, ADroppedShutdownSenderEndsTheTurnAsShutdown) {
  struct Row {
    bool main;
    TurnResult expected;
  };
  for (const Row& row :
       {Row{true, TurnResult(TurnSuccess{false})}, Row{false, TurnResult(std::unexpect, TurnError::shutdown())}}) {
    SCOPED_TRACE(row.main ? "main" : "sub-agent");
    phases_ = std::make_shared<StubPhases>();
    shutdown_.emplace(rt::watch::channel<bool>(false));
    auto runner = wire(row.main ? main_runner() : subagent_runner("sa-1"), 10);
    phases_->during_batch = [this] { drop_shutdown_sender(); };
    EXPECT_EQ(run(runner), row.expected);
    EXPECT_EQ(phases_->provider_calls, 1);
    auto errors = events_of<core::DaemonEvent::ModelError>();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].error, (core::ProviderError{core::ProviderError::Transport{
                                   "daemon shutting down", core::TransportKind::other, std::nullopt}}));
  }
}

TEST_F(TurnLoopTest, ADroppedCancellationSenderEndsNothing) {
  auto runner = wire(main_runner(), 10);
  phases_->tool_responses = 2;
  phases_->during_batch = [this] { cancel_ = rt::watch::channel<std::uint64_t>(0); };
  EXPECT_EQ(run(runner), TurnResult(TurnSuccess{false}));
  EXPECT_EQ(phases_->finalized, 3);
  EXPECT_TRUE(events_of<core::DaemonEvent::TurnCancelled>().empty());
}

TEST_F(TurnLoopTest, CancellationBeatsShutdownBeatsBudget) {
  struct Row {
    const char* name;
    bool cancel;
    bool shutdown;
    TurnResult expected;
    std::size_t model_errors;
  };
  const Row rows[] = {
      {"all three", true, true, TurnResult(TurnSuccess{true}), 0},
      {"shutdown and budget", false, true, TurnResult(std::unexpect, TurnError::shutdown()), 1},
      {"budget alone", false, false, TurnResult(std::unexpect, TurnError::provider(cap_of(1))), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    phases_ = std::make_shared<StubPhases>();
    cancel_ = rt::watch::channel<std::uint64_t>(0);
    shutdown_.emplace(rt::watch::channel<bool>(false));
    // A sub-agent, whose results tell the three endings apart; its budget is spent after one iteration.
    auto runner = wire(subagent_runner("sa-1"), 1);
    phases_->during_batch = [this, &row] {
      if (row.cancel) cancel();
      if (row.shutdown) shutdown_->first.send_replace(true);
    };
    EXPECT_EQ(run(runner), row.expected);
    EXPECT_EQ(events_of<core::DaemonEvent::ModelError>().size(), row.model_errors);
  }
}

TEST_F(TurnLoopTest, AStructuredSubAgentPastItsForcedWrapUpGetsHarnessError) {
  auto runner = wire(subagent_runner("sa-1"), 1);
  runner->identity.required_exit_tool = "exit_tool";
  const std::string reason = "ended without exit_tool after iteration budget 1 \u2014 fallback text attached";
  const TurnError exhausted = TurnError::harness_exhausted({HarnessExhaustionReason::BudgetWithoutExitTool{1}});
  EXPECT_EQ(run(runner), TurnResult(std::unexpect, exhausted));
  // The budgeted iteration and the one forced wrap-up.
  EXPECT_EQ(phases_->provider_calls, 2);
  auto harness = events_of<core::DaemonEvent::HarnessError>();
  ASSERT_EQ(harness.size(), 1u);
  EXPECT_EQ(harness[0].reason, reason);
  EXPECT_EQ(exhausted.display(),
            "harness exhausted: ended without exit_tool after iteration budget 1 \u2014 fallback text attached");
}

TEST_F(TurnLoopTest, ANormalMainSessionReturnRecordsCompletedOnceSubAgentsRecordNothing) {
  auto runner = wire(main_runner(), 10);
  phases_->tool_responses = 0;
  EXPECT_EQ(run(runner), TurnResult(TurnSuccess{false}));
  std::vector<core::TurnOutcome> outcomes;
  for (const auto& m : on_disk()) {
    if (const auto* o = std::get_if<core::Message::TurnOutcomeV1>(&m.value)) outcomes.push_back(o->outcome);
  }
  EXPECT_THAT(outcomes, ::testing::ElementsAre(core::TurnOutcome(core::TurnOutcomeKnown::completed)));

  const std::size_t before = on_disk().size();
  phases_ = std::make_shared<StubPhases>();
  phases_->tool_responses = 0;
  EXPECT_EQ(run(wire(subagent_runner("sa-1"), 10)), TurnResult(TurnSuccess{false}));
  EXPECT_EQ(on_disk().size(), before);
}

TEST_F(TurnLoopTest, AFailedMessageStartEndsTheTurnBeforeAnyIteration) {
  auto runner = wire(subagent_runner("sa-1"), 10);
  runner->emitter.event_sender.reset();
  EXPECT_EQ(run(runner), TurnResult(std::unexpect, TurnError::event_dispatch_failed()));
  EXPECT_EQ(phases_->provider_calls, 0);
}

TEST_F(TurnLoopTest, AnIncompatibleAnswerIsAProgrammingError) {
  auto runner = wire(main_runner(), 10);
  phases_->shaping_answer = LoopControl{LoopControl::Proceed{}};
  try {
    run(runner);
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "internal error: entered unreachable code: request shaping returned an incompatible loop control");
  }
}

TEST(WatchProbe, ChangesWinOverAGoneSenderAndNothingIsMarkedSeen) {
  struct Row {
    const char* name;
    bool send;
    bool drop;
    WatchState expected;
  };
  const Row rows[] = {
      {"untouched", false, false, WatchState::unchanged},
      {"sent", true, false, WatchState::changed},
      {"sender gone", false, true, WatchState::closed},
      {"sent, then sender gone", true, true, WatchState::changed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [tx, rx] = rt::watch::channel<std::uint64_t>(0);
    std::optional<rt::watch::Sender<std::uint64_t>> sender(std::move(tx));
    if (row.send) sender->send_replace(1);
    if (row.drop) sender.reset();
    EXPECT_EQ(probe_watch(rx), row.expected);
    EXPECT_EQ(probe_watch(rx), row.expected);
  }
}

TEST(ProgressReport, DueAtIterationFourThenEveryTwelve) {
  struct Row {
    std::uint64_t iteration;
    std::optional<std::uint64_t> last;
    bool due;
  };
  const Row rows[] = {
      {3, std::nullopt, false}, {4, std::nullopt, true}, {14, 3, false},
      {15, 3, true},            {2, 5, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(progress_report_due(row.iteration, row.last), row.due) << row.iteration;
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop
