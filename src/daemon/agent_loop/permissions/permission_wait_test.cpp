#include "daemon/agent_loop/permissions/permission_wait.hpp"

#include <gtest/gtest.h>

#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/sync/production_sync_authority.hpp"

namespace ow::daemon::agent_loop {
namespace {

using Kind = PermissionWaitOutcome::Kind;
using Source = PermissionWaitOutcome::DenialSource;
using WaitResult = std::expected<PermissionWaitOutcome, TurnError>;
using turn_runner::TurnRunner;

core::InterrogativeResponse granted(bool yes) {
  return core::InterrogativeResponse{core::InterrogativeResponse::PermissionAnswer{yes}};
}

TEST(PublicPermissionPreview, CutsAt512Characters) {
  core::DaemonEvent::Interrogative record;
  record.question = std::string(511, 'a') + "\u00e9";   // 512 characters, 513 bytes
  EXPECT_EQ(public_permission_preview(record, false)->display, record.question);
  record.question += "b";
  EXPECT_EQ(public_permission_preview(record, false)->display, std::string(511, 'a') + "\u00e9...");
  EXPECT_EQ(public_permission_preview(record, false)->allowed_responses, std::vector<std::string>{"permission_answer"});
  EXPECT_FALSE(public_permission_preview(record, true)) << "private questions are not previewed";
  core::PermissionCandidateRuleContext rule;
  rule.keep_targets = {core::PersistenceTarget::session, core::PersistenceTarget::user_local};
  record.permission_candidate_rule.emplace(rule);
  EXPECT_EQ(public_permission_preview(record, false)->persistence_choices,
            (std::vector<std::string>{"session", "user_local"}));
}

TEST(PermissionResponseOutcome, EveryAnswerKind) {
  using R = core::InterrogativeResponse;
  const auto refused = PermissionWaitOutcome::denied(Source::AnswerRefused);
  const auto unusable = PermissionWaitOutcome::denied(Source::NoUsableAnswer);
  const std::vector<std::pair<R, PermissionWaitOutcome>> rows{
      {granted(true), PermissionWaitOutcome::approved()},
      {granted(false), refused},
      {R{R::ConfirmationAnswer{true}}, PermissionWaitOutcome::approved()},
      {R{R::ConfirmationAnswer{false}}, refused},
      {R{R::CapabilityAnswer{true}}, PermissionWaitOutcome::approved()},
      {R{R::CapabilityAnswer{false}}, refused},
      {R{R::Cancel{}}, unusable},
      {R{R::GoalProposalAnswer{true}}, unusable},
  };
  for (const auto& [answer, outcome] : rows) EXPECT_EQ(permission_response_outcome(answer), outcome);
}

// The wait against a real state and the authority actor's permit, on a one-worker runtime
// so that what a test does between two awaits lands in one wake-up of the waiting task.
class PermissionWaitTest : public turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  std::shared_ptr<sync::SyncAuthority> state_authority() override { return authority_actor_; }

  void SetUp() override {
    TurnRunnerImplTest::SetUp();
    auto [cancel_tx, cancel_rx] = rt::watch::channel<std::uint64_t>(0);
    auto [shutdown_tx, shutdown_rx] = rt::watch::channel<bool>(false);
    auto [monitor_tx, monitor_rx] = rt::watch::channel<std::uint64_t>(0);
    cancel_.emplace(std::move(cancel_tx));
    shutdown_.emplace(std::move(shutdown_tx));
    monitor_.emplace(std::move(monitor_tx));
    monitor_rx_.emplace(std::move(monitor_rx));
    runner_->signals.turn_cancel = std::move(cancel_rx);
    runner_->signals.shutdown = std::move(shutdown_rx);
    records_.emplace(*authority_actor_->subscribe());
  }

  PermissionWaitRequest request(bool is_private = false) {
    PermissionWaitRequest r;
    r.question = "Allow tool 'grep'?";
    r.monitor = *monitor_rx_;
    r.is_private = is_private;
    return r;
  }
  const interrogatives::InterrogativeRegistry& registry() const { return app_->permission_state.interrogatives; }
  // The answer route: takes the question out, then answers it.
  std::optional<interrogatives::Responder> take(const core::InterrogativeId& id, const core::InterrogativeResponse& r) {
    auto taken = interrogatives::take_validated_pending_interrogative(registry(), id, r, std::nullopt);
    auto* responder = std::get_if<std::optional<interrogatives::Responder>>(&taken);
    return responder ? std::move(*responder) : std::nullopt;
  }
  // The permit hands the withdrawal over without awaiting it; a snapshot first commits
  // everything already queued through reserved places.
  std::vector<std::string> committed_kinds() {
    EXPECT_TRUE(one_worker_.block_on(authority_actor_->snapshot()));
    std::vector<std::string> out;
    while (auto r = records_->try_recv()) {
      const auto& kind = (*r)->record;
      if (const auto* k = std::get_if<core::SyncRecordKindV1>(&kind.v)) {
        if (std::holds_alternative<core::SyncRecordKindV1::InterrogativeRegistered>(k->v)) out.push_back("registered");
        if (std::holds_alternative<core::SyncRecordKindV1::InterrogativeWithdrawn>(k->v)) out.push_back("withdrawn");
      }
    }
    return out;
  }
  std::vector<std::string> event_kinds() {
    std::vector<std::string> out;
    while (auto e = next_event()) out.emplace_back(e->type_name());
    return out;
  }

  // Starts the wait, receives its interrogative event, then runs `act` with the question's id
  // without yielding to the waiting task.
  template <class Act>
  WaitResult wait_and(PermissionWaitRequest r, Act act) {
    auto handle = one_worker_.spawn(await_interrogative_approval_inner(runner_, std::move(r)));
    core::InterrogativeId id;
    for (;;) {
      auto event = one_worker_.block_on(events_->recv());
      EXPECT_TRUE(event);
      if (!event) break;
      if (const auto* q = event->get_if<core::DaemonEvent::Interrogative>()) {
        id = q->interrogative_id;
        break;
      }
    }
    act(id, handle);
    auto joined = one_worker_.block_on(handle.join());
    if (!joined) return std::unexpected(TurnError::event_dispatch_failed());
    return std::move(*joined);
  }

  std::shared_ptr<sync::ProductionSyncAuthority> authority_actor_ =
      sync::ProductionSyncAuthority::start(history::testing::test_session_id());
  std::optional<rt::broadcast::Receiver<sync::SharedSyncRecord>> records_;
  std::optional<rt::watch::Sender<std::uint64_t>> cancel_;
  std::optional<rt::watch::Sender<bool>> shutdown_;
  std::optional<rt::watch::Sender<std::uint64_t>> monitor_;
  std::optional<rt::watch::Receiver<std::uint64_t>> monitor_rx_;
  rt::Runtime one_worker_{{.worker_threads = 1}};
};

TEST_F(PermissionWaitTest, AnAnswerDisarmsTheCleanup) {
  const WaitResult result = wait_and(request(), [&](const core::InterrogativeId& id, auto&) {
    auto responder = take(id, granted(true));
    ASSERT_TRUE(responder);
    (void)responder->send(granted(true));
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, PermissionWaitOutcome::approved());
  EXPECT_TRUE(registry().pending->get().empty());
  EXPECT_EQ(committed_kinds(), std::vector<std::string>{"registered"}) << "no withdrawal after an answer";
  EXPECT_TRUE(event_kinds().empty());
}

TEST_F(PermissionWaitTest, Races) {
  struct Row {
    const char* name;
    bool answer_route_takes;   // the answer route removed the question before the wait woke
    bool cancel;
    bool monitor_change;
    PermissionWaitOutcome outcome;
    std::vector<std::string> committed;
    std::vector<std::string> events;
  };
  const std::vector<Row> rows{
      // The answer route took the question, so nothing is withdrawn publicly; the guard's permit
      // still withdraws the registration when the wait ends.
      {"cancel and answer in one wake-up", true, true, false, PermissionWaitOutcome::of(Kind::TurnCancelled),
       {"registered", "withdrawn"}, {}},
      {"cancel alone withdraws", false, true, false, PermissionWaitOutcome::of(Kind::TurnCancelled),
       {"registered", "withdrawn"}, {"interrogative_withdrawn"}},
      {"monitor change after the answer route took it", true, false, true, PermissionWaitOutcome::approved(),
       {"registered"}, {}},
      {"monitor change alone withdraws", false, false, true, PermissionWaitOutcome::of(Kind::PermissionMonitorChanged),
       {"registered", "withdrawn"}, {"interrogative_withdrawn"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const WaitResult result = wait_and(request(), [&](const core::InterrogativeId& id, auto&) {
      if (row.answer_route_takes) {
        auto responder = take(id, granted(true));
        ASSERT_TRUE(responder);
        if (row.monitor_change) monitor_->send_modify([](std::uint64_t& v) { ++v; });
        if (row.cancel) cancel_->send_modify([](std::uint64_t& v) { ++v; });
        (void)responder->send(granted(true));
        return;
      }
      if (row.monitor_change) monitor_->send_modify([](std::uint64_t& v) { ++v; });
      if (row.cancel) cancel_->send_modify([](std::uint64_t& v) { ++v; });
    });
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, row.outcome);
    EXPECT_TRUE(registry().pending->get().empty());
    EXPECT_EQ(committed_kinds(), row.committed);
    EXPECT_EQ(event_kinds(), row.events);
    runner_->signals.turn_cancel->mark_unchanged();
  }
}

TEST_F(PermissionWaitTest, AnAbortedWaitStillWithdraws) {
  const WaitResult result = wait_and(request(), [&](const core::InterrogativeId&, auto& handle) { handle.abort(); });
  EXPECT_FALSE(result) << "the task was aborted";
  EXPECT_TRUE(registry().pending->get().empty());
  EXPECT_EQ(committed_kinds(), (std::vector<std::string>{"registered", "withdrawn"}))
      << "the permit sends the withdrawal from its destructor";
  EXPECT_TRUE(event_kinds().empty()) << "no interrogative_withdrawn event after an abort";
}

TEST_F(PermissionWaitTest, APrivateQuestionIsNeitherPublishedNorWithdrawnPublicly) {
  const WaitResult result = wait_and(request(true), [&](const core::InterrogativeId&, auto&) {
    monitor_->send_modify([](std::uint64_t& v) { ++v; });   // ignored
    cancel_->send_modify([](std::uint64_t& v) { ++v; });
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, PermissionWaitOutcome::of(Kind::TurnCancelled));
  EXPECT_TRUE(registry().pending->get().empty());
  EXPECT_TRUE(committed_kinds().empty());
  EXPECT_TRUE(event_kinds().empty());
}

TEST_F(PermissionWaitTest, AClosedAnswerChannelDenies) {
  const WaitResult result = wait_and(request(), [&](const core::InterrogativeId& id, auto&) {
    auto responder = interrogatives::remove_and_close_interrogative(registry(), id,
                                                                    interrogatives::CloseOutcome::withdrawn, std::nullopt);
    ASSERT_TRUE(responder);
    // Re-register nothing: dropping the responder closes the channel.
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, PermissionWaitOutcome::denied(Source::NoUsableAnswer));
}

TEST_F(PermissionWaitTest, ShutdownFinishesTheTurn) {
  const WaitResult result =
      wait_and(request(), [&](const core::InterrogativeId&, auto&) { shutdown_->send_replace(true); });
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, PermissionWaitOutcome::of(Kind::DaemonShutdown));
  EXPECT_EQ(event_kinds(),
            (std::vector<std::string>{"interrogative_withdrawn", "turn_outcome_v1", "model_error"}));
  bool errored = false;
  for (const auto& m : on_disk())
    if (const auto* o = std::get_if<core::Message::TurnOutcomeV1>(&m.value))
      errored |= o->outcome == core::TurnOutcome(core::TurnOutcomeKnown::errored);
  EXPECT_TRUE(errored);
}

}  // namespace
}  // namespace ow::daemon::agent_loop
