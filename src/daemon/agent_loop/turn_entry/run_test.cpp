#include "daemon/agent_loop/turn_entry/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "daemon/agent_loop/turn_entry/cooldown_admission.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"
#include "daemon/model_routing/routing_test_support.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/sync/production_sync_authority.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::agent_loop {
namespace {

using turn_runner::TurnRunner;
using turn_runner::TurnSpanRecord;

core::ProviderError malformed(std::string detail) {
  return core::ProviderError{core::ProviderError::ProtocolMalformed{std::move(detail)}};
}

// The authority actor, with the turn projections it was asked for and a switch that makes
// the turn start fail.
class TurnProjectionAuthority final : public sync::SyncAuthority {
 public:
  struct Outcome {
    core::PromptId prompt_id;
    bool failed = false;
    std::optional<std::string> reason;
  };
  rt::Task<std::expected<core::SyncRecordV1, sync::SyncAuthorityError>> append(core::SyncRecordKindV1 record) override {
    return inner_->append(std::move(record));
  }
  rt::Task<std::expected<core::SessionSyncSnapshotV1, sync::SyncAuthorityError>> snapshot() override {
    return inner_->snapshot();
  }
  core::SyncEpochId epoch() const override { return inner_->epoch(); }
  rt::Task<std::expected<std::uint64_t, sync::SyncAuthorityError>> publish_turn_started(core::PromptId prompt_id) override {
    started.with([&](auto& all) { all.push_back(prompt_id); });
    if (fail_turn_start) return failed_start();
    return inner_->publish_turn_started(std::move(prompt_id));
  }
  rt::Task<std::expected<std::optional<core::SyncRecordV1>, sync::SyncAuthorityError>> publish_turn_outcome(
      core::PromptId prompt_id, bool failed, std::optional<std::string> reason) override {
    outcomes.with([&](auto& all) { all.push_back(Outcome{prompt_id, failed, reason}); });
    return inner_->publish_turn_outcome(std::move(prompt_id), failed, std::move(reason));
  }
  rt::Task<std::expected<std::optional<core::SyncRecordV1>, sync::SyncAuthorityError>> publish_slot_released() override {
    ++slot_releases;
    return inner_->publish_slot_released();
  }

  bool fail_turn_start = false;
  rt::Locked<std::vector<core::PromptId>> started;
  rt::Locked<std::vector<Outcome>> outcomes;
  std::atomic<int> slot_releases{0};

 private:
  static rt::Task<std::expected<std::uint64_t, sync::SyncAuthorityError>> failed_start() {
    co_return std::unexpected(sync::SyncAuthorityError{"sync authority stopped"});
  }
  std::shared_ptr<sync::ProductionSyncAuthority> inner_ =
      sync::ProductionSyncAuthority::start(history::testing::test_session_id());
};

class RecordingSpans final : public turn_runner::TurnSpanExporter {
 public:
  void export_span(TurnSpanRecord span) override { spans.with([&](auto& all) { all.push_back(std::move(span)); }); }
  rt::Locked<std::vector<TurnSpanRecord>> spans;
};

// Loop stand-ins: what the compaction wrapper hands back, with the events a loop would emit.
rt::Task<TurnResult> loop_returning(std::shared_ptr<TurnRunner>, TurnResult result) { co_return result; }
rt::Task<TurnResult> loop_cancelling(std::shared_ptr<TurnRunner> runner) { co_return co_await user_cancel_result(runner); }
rt::Task<TurnResult> loop_cancelling_first(std::shared_ptr<TurnRunner> runner, std::shared_ptr<std::atomic<int>> calls) {
  if (calls->fetch_add(1) == 0) co_return co_await user_cancel_result(runner);
  core::DaemonEvent done(core::DaemonEvent::MessageComplete{runner->identity.prompt_id, std::nullopt, std::nullopt});
  (void)co_await turn_runner_impl::send_event(runner, std::move(done));
  co_return turn_succeeded(false);
}

TurnLoop returning(TurnResult result) {
  return [result](std::shared_ptr<TurnRunner> runner, std::shared_ptr<const CompactionStrategy>) {
    return loop_returning(std::move(runner), result);
  };
}

class TurnEntryTest : public turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  std::shared_ptr<sync::SyncAuthority> state_authority() override { return projections_; }

  void SetUp() override {
    TurnRunnerImplTest::SetUp();
    runner_->entry.span_exporter = spans_;
  }

  TurnResult run(TurnLoop loop, std::optional<TurnEntry::Subagent> sub = std::nullopt) {
    std::shared_ptr<TurnRunner> runner = sub ? subagent_runner(sub->handle) : runner_;
    if (sub) runner->entry.span_exporter = spans_;
    TurnEntry entry{runner, std::move(sub)};
    return block_on(run_turn_entry(std::move(entry), strategy_, std::move(loop)));
  }
  // Input typed during the turn, waiting in the session's queue.
  void queue_input(std::string content) {
    auto queued = app_->session.pending_turn_input.with([&](pending_turn_input::PendingTurnInputQueue& queue) {
      return queue.enqueue(prompt_, std::move(content), {}, {});
    });
    ASSERT_TRUE(queued);
  }
  std::size_t queued_items() const {
    return app_->session.pending_turn_input.with(
        [](const pending_turn_input::PendingTurnInputQueue& queue) { return queue.items().size(); });
  }
  std::vector<std::string> drained_kinds() {
    std::vector<std::string> kinds;
    while (auto e = next_event()) kinds.emplace_back(e->type_name());
    return kinds;
  }
  std::vector<TurnSpanRecord> spans() const { return spans_->spans.get(); }
  static std::optional<TurnSpanRecord::Value> field(const TurnSpanRecord& span, std::string_view name) {
    const auto* slot = span.find(name);
    return slot ? *slot : std::nullopt;
  }

  std::shared_ptr<TurnProjectionAuthority> projections_ = std::make_shared<TurnProjectionAuthority>();
  std::shared_ptr<RecordingSpans> spans_ = std::make_shared<RecordingSpans>();
  std::shared_ptr<const CompactionStrategy> strategy_ = std::make_shared<SessionCompaction>();
};

TEST_F(TurnEntryTest, ALatchedSessionEndsBeforeAnything) {
  app_->latch_durable_state_inconsistent();
  const TurnResult result = run(returning(turn_succeeded(false)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "event dispatch failed");
  EXPECT_TRUE(drained_kinds().empty());
  EXPECT_TRUE(projections_->started.get().empty());
  EXPECT_TRUE(spans().empty());
}

TEST_F(TurnEntryTest, AFailedTurnStartEndsTheTurnUnstarted) {
  projections_->fail_turn_start = true;
  base::log::Capture capture;
  const TurnResult result = run(returning(turn_succeeded(false)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "event dispatch failed");
  EXPECT_EQ(capture.lines_with_message("failed to commit turn start").size(), 1u);
  EXPECT_TRUE(capture.lines_with_message("turn started").empty());
  EXPECT_TRUE(spans().empty());
}

TEST_F(TurnEntryTest, ALoopWithoutATerminalGetsTheFallback) {
  base::log::Capture capture;
  const TurnResult result = run(returning(turn_succeeded(false)));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->cancelled);
  EXPECT_EQ(drained_kinds(), (std::vector<std::string>{"turn_outcome_v1", "model_error"}));
  EXPECT_TRUE(already_recorded(*runner_, prompt_));
  EXPECT_EQ(capture.lines_with_message("turn started").size(), 1u);
  EXPECT_EQ(capture.lines_with_message("turn completed").size(), 1u);
  const auto outcomes = projections_->outcomes.get();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].failed);
  EXPECT_FALSE(outcomes[0].reason);
  EXPECT_EQ(projections_->slot_releases.load(), 1);
}

TEST_F(TurnEntryTest, SpanFieldsOfBothForms) {
  runner_->model.model.name = "m0";
  runner_->model.model.provider_name = "wire-m0";
  ASSERT_TRUE(run(returning(turn_succeeded(false))));
  ASSERT_TRUE(run(returning(turn_succeeded(false)), TurnEntry::Subagent{"h-1", "reviewer"}));
  const auto all = spans();
  ASSERT_EQ(all.size(), 2u);
  std::vector<std::string> main_names;
  for (const auto& [name, _] : all[0].fields) main_names.push_back(name);
  EXPECT_EQ(main_names,
            (std::vector<std::string>{"otel.name", "gen_ai.operation.name", "gen_ai.request.model",
                                      "gen_ai.provider.name", "ostrawind.session.id", "gen_ai.conversation.id",
                                      "ostrawind.prompt.id", "gen_ai.usage.input_tokens", "gen_ai.usage.output_tokens",
                                      "gen_ai.usage.cache_creation.input_tokens", "gen_ai.usage.cache_read.input_tokens",
                                      "otel.status_code", "error.type", "ostrawind.operation.cancelled",
                                      "ostrawind.operation.shutdown"}));
  EXPECT_EQ(field(all[0], "otel.name"), TurnSpanRecord::Value(std::string("invoke_agent")));
  EXPECT_EQ(field(all[0], "gen_ai.request.model"), TurnSpanRecord::Value(std::string("m0")));
  EXPECT_EQ(field(all[0], "gen_ai.provider.name"), TurnSpanRecord::Value(std::string("wire-m0")));
  EXPECT_EQ(all[1].fields.size(), 17u);
  EXPECT_EQ(field(all[1], "otel.name"), TurnSpanRecord::Value(std::string("invoke_agent reviewer")));
  EXPECT_EQ(field(all[1], "gen_ai.agent.name"), TurnSpanRecord::Value(std::string("reviewer")));
  EXPECT_EQ(field(all[1], "ostrawind.subagent_handle"), TurnSpanRecord::Value(std::string("h-1")));
  EXPECT_FALSE(field(all[1], "ostrawind.operation.shutdown"));
}

TEST_F(TurnEntryTest, SpanStatusByResult) {
  struct Row {
    const char* name;
    bool subagent;
    TurnResult result;
    std::optional<std::string> error_type;
    std::optional<bool> cancelled;
  };
  const TurnError exhausted = TurnError::harness_exhausted({HarnessExhaustionReason::EmptyResponse{3}});
  const std::vector<Row> rows{
      {"main harness exhausted", false, std::unexpected(exhausted), "_OTHER", std::nullopt},
      {"main provider failure", false, std::unexpected(TurnError::provider(malformed("x"))), "_OTHER", std::nullopt},
      {"sub harness exhausted", true, std::unexpected(exhausted), "harness_exhausted", std::nullopt},
      {"sub provider failure", true, std::unexpected(TurnError::provider(malformed("x"))), "_OTHER", std::nullopt},
      {"main cancelled", false, turn_succeeded(true), std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    spans_->spans.set({});
    runner_->identity.prompt_id = core::PromptId::new_v7();
    std::optional<TurnEntry::Subagent> sub;
    if (row.subagent) sub = TurnEntry::Subagent{"h", "a"};
    (void)run(returning(row.result), sub);
    const auto all = spans();
    ASSERT_EQ(all.size(), 1u);
    if (row.error_type) {
      EXPECT_EQ(field(all[0], "otel.status_code"), TurnSpanRecord::Value(std::string("error")));
      EXPECT_EQ(field(all[0], "error.type"), TurnSpanRecord::Value(*row.error_type));
    } else {
      EXPECT_FALSE(field(all[0], "otel.status_code"));
    }
    if (row.cancelled) {
      EXPECT_EQ(field(all[0], "ostrawind.operation.cancelled"), TurnSpanRecord::Value(true));
    }
  }
}

TEST_F(TurnEntryTest, AFailedTurnProjectsItsReason) {
  const TurnResult result = run(returning(std::unexpected(TurnError::provider(malformed("boom")))));
  ASSERT_FALSE(result);
  const auto outcomes = projections_->outcomes.get();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].failed);
  EXPECT_EQ(outcomes[0].reason, "provider error: protocol malformed: boom");
}

TEST_F(TurnEntryTest, UsageIsRecordedOnlyWithAnInputSignal) {
  struct Row {
    const char* name;
    usage::UsageSnapshot snapshot;
    bool recorded;
  };
  usage::UsageSnapshot output_only;
  output_only.output_tokens = 1000;
  usage::UsageSnapshot cache_read_only;
  cache_read_only.cache_read_input_tokens = 5;
  usage::UsageSnapshot full;
  full.input_tokens = 10;
  full.output_tokens = 3;
  for (const Row& row : {Row{"output alone", output_only, false}, Row{"cache read alone", cache_read_only, true},
                         Row{"input", full, true}}) {
    SCOPED_TRACE(row.name);
    spans_->spans.set({});
    runner_->identity.prompt_id = core::PromptId::new_v7();
    runner_->attempt.last_usage->set(row.snapshot);
    base::log::Capture capture;
    ASSERT_TRUE(run(returning(turn_succeeded(false))));
    const auto span = spans().at(0);
    EXPECT_EQ(capture.lines_with_message("agent invocation completed with token usage").size(), row.recorded ? 1u : 0u);
    if (!row.recorded) {
      EXPECT_FALSE(field(span, "gen_ai.usage.output_tokens"));
      continue;
    }
    EXPECT_EQ(field(span, "gen_ai.usage.input_tokens"), TurnSpanRecord::Value(std::uint64_t{row.snapshot.input_tokens}));
    EXPECT_EQ(field(span, "gen_ai.usage.cache_creation.input_tokens"), TurnSpanRecord::Value(std::uint64_t{0}))
        << "an absent count is recorded as 0";
  }
}

TEST_F(TurnEntryTest, SubagentShutdownCountsAsCancelled) {
  const TurnResult result = run(returning(std::unexpected(TurnError::shutdown())),
                                TurnEntry::Subagent{"h", "a"});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->cancelled);
  EXPECT_TRUE(projections_->started.get().empty()) << "no turn start for a sub-agent";
}

TEST_F(TurnEntryTest, ACancelledTurnRunsQueuedInputAsTheNextTurn) {
  queue_input("and then this");
  auto calls = std::make_shared<std::atomic<int>>(0);
  base::log::Capture capture;
  const TurnResult result = run([calls](std::shared_ptr<TurnRunner> runner, std::shared_ptr<const CompactionStrategy>) {
    return loop_cancelling_first(std::move(runner), calls);
  });
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->cancelled);
  EXPECT_EQ(calls->load(), 2);
  const core::PromptId next = runner_->identity.prompt_id;
  EXPECT_NE(next, prompt_) << "the drained input opened a prompt of its own";
  EXPECT_EQ(queued_items(), 0u);
  const auto log = on_disk();
  const auto user = std::find_if(log.begin(), log.end(), [](const core::Message& m) {
    return std::holds_alternative<core::Message::User>(m.value);
  });
  ASSERT_NE(user, log.end());
  EXPECT_EQ(std::get<core::Message::User>(user->value).content, "and then this");
  EXPECT_EQ(std::get<core::Message::User>(user->value).prompt_id, next);
  EXPECT_EQ(spans().size(), 2u) << "each turn has its own span";
  EXPECT_EQ(capture.lines_with_message("turn cancelled").size(), 1u);
  EXPECT_EQ(capture.lines_with_message("turn completed").size(), 1u);
  // Turn start of the first prompt, then the transition's and the next turn's own start.
  EXPECT_EQ(projections_->started.get(), (std::vector<core::PromptId>{prompt_, next, next}));
  const auto outcomes = projections_->outcomes.get();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].prompt_id, prompt_);
  EXPECT_EQ(outcomes[1].prompt_id, prompt_) << "the transition closes the previous prompt";
  EXPECT_EQ(outcomes[2].prompt_id, next);
}

TEST_F(TurnEntryTest, AQueuedReloadOrAnEmptyQueueEndsTheCall) {
  for (const bool reload : {true, false}) {
    SCOPED_TRACE(reload ? "reload queued" : "nothing queued");
    runner_->identity.prompt_id = core::PromptId::new_v7();
    if (reload) queue_input("waits for the reload");
    app_->session.reload_queued.set(reload);
    const TurnResult result = run([](std::shared_ptr<TurnRunner> runner, std::shared_ptr<const CompactionStrategy>) {
      return loop_cancelling(std::move(runner));
    });
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->cancelled);
    EXPECT_EQ(queued_items(), reload ? 1u : 0u) << "a queued reload drains nothing";
  }
}

TEST_F(TurnEntryTest, OnlyACancelledTurnDrainsQueuedInput) {
  queue_input("typed meanwhile");
  ASSERT_TRUE(run(returning(turn_succeeded(false))));
  ASSERT_FALSE(run(returning(std::unexpected(TurnError::provider(malformed("x"))))));
  EXPECT_EQ(queued_items(), 1u);
}

TEST_F(TurnEntryTest, RepairAnswersUnansweredToolUses) {
  core::Message::Assistant asked;
  asked.prompt_id = prompt_;
  asked.emitted_at = base::now_utc();
  for (const char* id : {"call-1", "call-2"})
    asked.blocks.push_back(core::ContentBlock{core::ContentBlock::ToolUse{id, "grep", boost::json::object{}, std::nullopt}});
  core::Message tool_use{std::move(asked)};
  ASSERT_TRUE(block_on(turn_runner_impl::append_message(runner_, tool_use)));
  core::Message::ToolResult one;
  one.prompt_id = prompt_;
  one.emitted_at = base::now_utc();
  one.results.push_back(core::ToolResult{"call-1", core::ToolResultContent::text("done"), std::nullopt, std::nullopt,
                                         std::nullopt});
  ASSERT_TRUE(block_on(turn_runner_impl::append_message(runner_, core::Message{std::move(one)})));

  block_on(repair_trailing_unanswered(runner_));
  const auto log = on_disk();
  ASSERT_EQ(log.size(), 3u);
  // The synthetic answer goes directly after the assistant message that asked.
  const auto& synthetic = std::get<core::Message::ToolResult>(log[1].value);
  ASSERT_EQ(synthetic.results.size(), 1u);
  EXPECT_EQ(synthetic.results[0].tool_use_id, "call-2");
  EXPECT_EQ(synthetic.results[0].is_error, true);

  block_on(repair_trailing_unanswered(runner_));
  EXPECT_EQ(on_disk().size(), 3u) << "nothing left to repair";
}

// Cooldown admission over a two-candidate group route on a manual clock.
class CooldownAdmissionTest : public TurnEntryTest {
 protected:
  void SetUp() override {
    TurnEntryTest::SetUp();
    cooldowns_ = route_over_two_candidates(clock_);
    auto [cancel_tx, cancel_rx] = rt::watch::channel<std::uint64_t>(0);
    auto [shutdown_tx, shutdown_rx] = rt::watch::channel<bool>(false);
    cancel_.emplace(std::move(cancel_tx));
    shutdown_.emplace(std::move(shutdown_tx));
    runner_->signals.turn_cancel = std::move(cancel_rx);
    runner_->signals.shutdown = std::move(shutdown_rx);
  }

  // Runs the turn on the runtime; `during_wait` acts once the first wait event arrived.
  template <class F>
  TurnResult run_through_wait(F during_wait, std::vector<std::string>* seen) {
    TurnEntry entry = TurnEntry::main_session(runner_);
    auto handle = runtime_.spawn(run_turn_entry(std::move(entry), strategy_, returning(turn_succeeded(false))));
    for (;;) {
      auto event = block_on(events_->recv());
      if (!event) break;
      seen->emplace_back(event->type_name());
      if (const auto* wait = event->get_if<core::DaemonEvent::ProviderCooldownWait>()) {
        waits_.push_back(*wait);
        during_wait();
        break;
      }
    }
    auto result = block_on(handle.join());
    while (auto e = next_event()) seen->emplace_back(e->type_name());
    return std::move(*result);
  }

  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<provider_health::ProviderCooldowns> cooldowns_;
  std::optional<rt::watch::Sender<std::uint64_t>> cancel_;
  std::optional<rt::watch::Sender<bool>> shutdown_;
  std::vector<core::DaemonEvent::ProviderCooldownWait> waits_;
};

TEST_F(CooldownAdmissionTest, AllCoolingWaitsForTheEarliestExpiryThenStarts) {
  cooldowns_->record("p0", 2);
  cooldowns_->record("p1", 3);
  base::log::Capture capture;
  std::vector<std::string> seen;
  const TurnResult result = run_through_wait([&] { clock_->advance(std::chrono::seconds(2)); }, &seen);
  ASSERT_TRUE(result);
  ASSERT_EQ(waits_.size(), 1u);
  EXPECT_EQ(waits_[0].provider, "p0");
  EXPECT_EQ(waits_[0].remaining_ms, 2000u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "provider_cooldown_wait"), 1);
  EXPECT_EQ(capture.lines_with_message("every route candidate is cooling; waiting for the earliest expiry").size(), 1u);
  EXPECT_EQ(capture.lines_with_message("turn started").size(), 1u);
  EXPECT_FALSE(app_->provider_runtime.active_cooldown->get()) << "the guard withdrew the published cooldown";
}

TEST_F(CooldownAdmissionTest, AnExtendedCooldownWaitsAgain) {
  cooldowns_->record("p0", 2);
  cooldowns_->record("p1", 2);
  std::vector<std::string> seen;
  const TurnResult result = run_through_wait(
      [&] {
        cooldowns_->record("p0", 5);
        cooldowns_->record("p1", 5);
        clock_->advance(std::chrono::seconds(2));
        auto again = block_on(events_->recv());
        ASSERT_TRUE(again && again->get_if<core::DaemonEvent::ProviderCooldownWait>());
        waits_.push_back(*again->get_if<core::DaemonEvent::ProviderCooldownWait>());
        clock_->advance(std::chrono::seconds(3));
      },
      &seen);
  ASSERT_TRUE(result);
  ASSERT_EQ(waits_.size(), 2u);
  EXPECT_EQ(waits_[1].remaining_ms, 3000u);
}

TEST_F(CooldownAdmissionTest, CancelDuringTheWait) {
  cooldowns_->record("p0", 2);
  cooldowns_->record("p1", 2);
  base::log::Capture capture;
  std::vector<std::string> seen;
  const TurnResult result = run_through_wait([&] { cancel_->send_replace(1); }, &seen);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->cancelled);
  EXPECT_EQ(seen, (std::vector<std::string>{"provider_cooldown_wait", "turn_outcome_v1", "turn_cancelled"}));
  EXPECT_TRUE(capture.lines_with_message("turn started").empty());
  EXPECT_TRUE(capture.lines_with_message("turn cancelled").empty());
}

TEST_F(CooldownAdmissionTest, ShutdownDuringTheWait) {
  cooldowns_->record("p0", 2);
  cooldowns_->record("p1", 2);
  std::vector<std::string> seen;
  const TurnResult result = run_through_wait([&] { shutdown_->send_replace(true); }, &seen);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "daemon shutdown interrupted turn");
  EXPECT_EQ(seen, (std::vector<std::string>{"provider_cooldown_wait", "turn_outcome_v1", "model_error"}));
}

TEST_F(CooldownAdmissionTest, ACoolingCandidateIsSkippedDurably) {
  cooldowns_->record("p0", 30);
  ASSERT_TRUE(run(returning(turn_succeeded(false))));
  const auto route = runner_->session.model_route->get();
  ASSERT_TRUE(route);
  EXPECT_EQ(route->snapshot_ref().route.current_position, 1u);
  std::vector<core::Message::ModelRoutingV1> persisted;
  for (const auto& m : on_disk())
    if (const auto* r = std::get_if<core::Message::ModelRoutingV1>(&m.value)) persisted.push_back(*r);
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0].snapshot, route->snapshot());
}

TEST_F(CooldownAdmissionTest, AHistoryThatKeepsRefusingEndsTheTurn) {
  cooldowns_->record("p0", 30);
  base::log::Capture capture;
  history::testing::FaultyFileSystem seam({{history::testing::FsOp::fsync, "log.jsonl", 0, EIO}});
  TurnResult result;
  {
    base::ScopedFileSystem installed(seam);
    result = run(returning(turn_succeeded(false)));
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "event dispatch failed");
  EXPECT_EQ(capture.lines_with_message("cooldown admission advance failed to persist; keeping the previous route").size(),
            kMaxConsecutiveAdvancePersistFailures);
  EXPECT_TRUE(capture.lines_with_message("turn started").empty());
  EXPECT_EQ(runner_->session.model_route->get()->snapshot_ref().route.current_position, 0u) << "rolled back";
  EXPECT_EQ(drained_kinds(), (std::vector<std::string>{"model_error"})) << "the terminal fallback went out";
}

}  // namespace
}  // namespace ow::daemon::agent_loop
