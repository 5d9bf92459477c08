#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"

namespace ow::daemon::agent_loop {
namespace {

using turn_runner_impl::testing::TurnRunnerImplTest;

core::Message assistant_text(const core::PromptId& prompt, std::string text) {
  return core::Message{core::Message::Assistant{
      {core::ContentBlock{core::ContentBlock::Text{std::move(text), std::nullopt}}}, prompt, base::now_utc(),
      std::nullopt, false}};
}

class TurnOutcomeTest : public TurnRunnerImplTest {
 protected:
  std::vector<std::string> drained_kinds() {
    std::vector<std::string> kinds;
    while (auto e = next_event()) kinds.emplace_back(e->type_name());
    return kinds;
  }
  std::vector<core::Message::TurnOutcomeV1> outcomes_on_disk() const {
    std::vector<core::Message::TurnOutcomeV1> out;
    for (const auto& m : on_disk())
      if (const auto* o = std::get_if<core::Message::TurnOutcomeV1>(&m.value)) out.push_back(*o);
    return out;
  }
  core::TurnOutcome outcome(core::TurnOutcomeKnown k) const { return core::TurnOutcome(k); }
};

TEST_F(TurnOutcomeTest, OneOutcomePerPromptWrittenBeforeItsEvent) {
  auto first = block_on(record_terminal_outcome(runner_, prompt_));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto second = block_on(record_turn_outcome(runner_, prompt_, outcome(core::TurnOutcomeKnown::errored)));
  ASSERT_TRUE(second.has_value());
  const auto outcomes = outcomes_on_disk();
  ASSERT_EQ(outcomes.size(), 1u) << "the first recorder wins";
  EXPECT_EQ(outcomes[0].outcome, outcome(core::TurnOutcomeKnown::completed));
  EXPECT_FALSE(outcomes[0].superseded_by.has_value());
  auto event = next_event();
  ASSERT_TRUE(event);
  const auto* sent = event->get_if<core::DaemonEvent::TurnOutcomeV1>();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->prompt_id, prompt_);
  EXPECT_EQ(sent->ended_at, outcomes[0].ended_at);
  EXPECT_FALSE(next_event()) << "the repeat emitted nothing";
}

TEST_F(TurnOutcomeTest, SupersededByIsCarriedToHistoryAndEvent) {
  const core::PromptId next = core::PromptId::new_v7();
  ASSERT_TRUE(block_on(record_turn_outcome(runner_, prompt_, outcome(core::TurnOutcomeKnown::completed), next)));
  EXPECT_EQ(outcomes_on_disk().at(0).superseded_by, next);
  EXPECT_EQ(next_event()->get_if<core::DaemonEvent::TurnOutcomeV1>()->superseded_by, next);
}

TEST_F(TurnOutcomeTest, SubagentsRecordNothing) {
  auto sub = subagent_runner("sub-1");
  ASSERT_TRUE(block_on(record_terminal_outcome(sub, prompt_)));
  EXPECT_TRUE(block_on(finish_turn_with_outcome(sub)).error() == TurnError::shutdown());
  base::log::Capture capture;
  block_on(ensure_terminal_sent(sub));
  EXPECT_TRUE(outcomes_on_disk().empty());
  EXPECT_TRUE(drained_kinds().empty());
  EXPECT_FALSE(capture.lines_with_message("subagent turn returned without a confirmed terminal; SubagentFinalizerImpl::finalize in "
                                             "tools/subagent is expected to emit SubagentCompleted").empty());
}

TEST_F(TurnOutcomeTest, FallbackModelErrorWithoutAConfirmedTerminal) {
  base::log::Capture capture;
  block_on(ensure_terminal_sent(runner_));
  EXPECT_FALSE(capture.lines_with_message("parent turn returned without a confirmed terminal event; emitting fallback ModelError").empty());
  EXPECT_EQ(drained_kinds(), (std::vector<std::string>{"turn_outcome_v1", "model_error"}));
  ASSERT_EQ(outcomes_on_disk().size(), 1u);
  EXPECT_EQ(outcomes_on_disk()[0].outcome, outcome(core::TurnOutcomeKnown::errored));
  EXPECT_EQ(turn_runner_impl::terminal_confirmation(*runner_), prompt_);

  block_on(ensure_terminal_sent(runner_));
  EXPECT_TRUE(drained_kinds().empty()) << "a confirmed terminal needs no fallback";
}

TEST_F(TurnOutcomeTest, FallbackCarriesTheFixedText) {
  block_on(ensure_terminal_sent(runner_));
  (void)next_event();
  auto event = next_event();
  const auto* error = event->get_if<core::DaemonEvent::ModelError>();
  ASSERT_TRUE(error);
  const auto* transport = std::get_if<core::ProviderError::Transport>(&error->error.v);
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->message, "turn ended without a terminal event");
  EXPECT_EQ(transport->kind, core::TransportKind::other);
  EXPECT_FALSE(transport->source_detail);
}

TEST_F(TurnOutcomeTest, UserCancelAddsTheNoOutputNoteOnlyWhenNothingWasVisible) {
  struct Row {
    const char* name;
    bool visible_text;
    std::vector<std::string> events;
  };
  for (const Row& row :
       {Row{"nothing visible", false,
            {"content_block_start", "content_block_delta", "content_block_stop", "turn_outcome_v1", "turn_cancelled"}},
        Row{"text streamed", true, {"turn_outcome_v1", "turn_cancelled"}}}) {
    SCOPED_TRACE(row.name);
    runner_->identity.prompt_id = core::PromptId::new_v7();
    if (row.visible_text) app_->session.session_history.messages->set({assistant_text(runner_->identity.prompt_id, "hi")});
    auto result = block_on(user_cancel_result(runner_));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_TRUE(result->cancelled);
    EXPECT_EQ(drained_kinds(), row.events);
    const auto outcomes = outcomes_on_disk();
    ASSERT_FALSE(outcomes.empty());
    EXPECT_EQ(outcomes.back().prompt_id, runner_->identity.prompt_id);
    EXPECT_EQ(outcomes.back().outcome, outcome(core::TurnOutcomeKnown::cancelled));
  }
  bool note_written = false;
  for (const auto& m : on_disk())
    if (const auto* a = std::get_if<core::Message::Assistant>(&m.value))
      note_written |= a->harness_generated && a->blocks.size() == 1 &&
                      std::get<core::ContentBlock::Text>(a->blocks[0].value).text ==
                          "Turn canceled before it produced any visible output.";
  EXPECT_TRUE(note_written);
}

TEST_F(TurnOutcomeTest, ShutdownFinishRecordsErroredUnlessAlreadyRecorded) {
  auto result = block_on(finish_turn_with_outcome(runner_));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->cancelled);
  ASSERT_EQ(outcomes_on_disk().size(), 1u);
  EXPECT_EQ(outcomes_on_disk()[0].outcome, outcome(core::TurnOutcomeKnown::errored));
  ASSERT_TRUE(block_on(finish_turn_with_outcome(runner_)));
  EXPECT_EQ(outcomes_on_disk().size(), 1u);
}

TEST_F(TurnOutcomeTest, ARefusedOutcomeStillSendsTheTerminalEvent) {
  app_->latch_durable_state_inconsistent();
  base::log::Capture capture;
  block_on(ensure_terminal_sent(runner_));
  EXPECT_FALSE(capture.lines_with_message("failed to persist terminal turn outcome").empty());
  EXPECT_EQ(drained_kinds(), (std::vector<std::string>{"model_error"}));
  EXPECT_FALSE(already_recorded(*runner_, prompt_)) << "a later recorder may still write it";
  auto finished = block_on(finish_turn_with_outcome(runner_));
  ASSERT_FALSE(finished.has_value());
  EXPECT_NE(finished.error().display().find("failed to persist turn outcome"), std::string::npos);
}

TEST_F(TurnOutcomeTest, ModelErrorResultPerScope) {
  const TurnResult failed = std::unexpected(TurnError::provider(core::ProviderError{core::ProviderError::ProtocolMalformed{"boom"}}));
  EXPECT_EQ(model_error_result(*runner_, failed), turn_succeeded(false));
  EXPECT_EQ(model_error_result(*subagent_runner("h"), failed), failed);
}

TEST_F(TurnOutcomeTest, BeginPromptScopeResetsScopeAndAgentCompaction) {
  runner_->permissions.prompt_scope->set(7);
  runner_->entry.agent_compaction->with([](turn_runner::AgentCompactionTurnState& s) {
    s.pending = core::PendingAgentCompaction{"asked", "/p", {}, {}, std::nullopt};
  });
  runner_->entry.threshold_latch->store(true);
  begin_prompt_scope(*runner_);
  EXPECT_EQ(runner_->permissions.prompt_scope->get(), 0u);
  EXPECT_FALSE(runner_->entry.agent_compaction->get().pending);
  EXPECT_FALSE(runner_->entry.threshold_latch->load()) << "the new prompt's compaction slot is free";
}

TEST(ProviderErrorKindCode, EveryKind) {
  using E = core::ProviderError;
  core::ProviderUpstreamErrorMetadata local;
  local.phase = core::ProviderErrorPhase::local_pre_send_guard;
  const std::vector<std::pair<E, std::string_view>> rows{
      {E{E::RateLimited{}}, "rate_limited"},
      {E{E::AuthFailed{}}, "auth_failed"},
      {E{E::LoginRequired{}}, "login_required"},
      {E{E::ModelNotFound{}}, "model_not_found"},
      {E{E::AccountModelMismatch{}}, "account_model_mismatch"},
      {E{E::ContextTooLarge{}}, "context_too_large"},
      {E{E::ContextTooLarge{local}}, "context_too_large"},
      {core::local_pre_send_context_too_large_with_capacity(1, 2, 3), "context_too_large"},
      {E{E::InstructionsTooLarge{}}, "instructions_too_large"},
      {E{E::Transport{}}, "transport"},
      {E{E::ProtocolMalformed{}}, "protocol_malformed"},
      {E{E::Canceled{}}, "canceled"},
      {E{E::IterationCapReached{}}, "iteration_cap_reached"},
      {E{E::Other{"no_progress", "x"}}, "other"},
  };
  for (const auto& [error, code] : rows) EXPECT_EQ(provider_error_kind_code(error), code) << error.display();
}

}  // namespace
}  // namespace ow::daemon::agent_loop
