#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"

namespace ow::daemon::agent_loop::turn_runner_impl {
namespace {

namespace fs = std::filesystem;
using history::testing::FaultyFileSystem;
using history::testing::FsOp;
using Sent = std::expected<void, TurnError>;

struct Observed {
  std::optional<core::DaemonEvent> event;
  std::string log_when_seen;
};

// The outcome's own turn_outcome_v1 event comes first; the subscriber looks past it.
rt::Task<Observed> observe_next(rt::mpsc::Receiver<core::DaemonEvent>* events, fs::path log) {
  for (;;) {
    auto event = co_await events->recv();
    if (event && event->get_if<core::DaemonEvent::TurnOutcomeV1>()) continue;
    Observed seen{std::move(event), session_history::testing::slurp(log)};
    co_return seen;
  }
}

// The subscriber reads the log at the moment the event reaches it.
rt::Task<std::pair<Observed, Sent>> send_while_observing(std::shared_ptr<TurnRunner> runner, core::DaemonEvent event,
                                                         rt::mpsc::Receiver<core::DaemonEvent>* events, fs::path log) {
  auto observer = rt::spawn(observe_next(events, log), "observer");
  auto sent = co_await send_event(runner, std::move(event));
  auto seen = co_await observer.join();
  co_return std::pair<Observed, Sent>{std::move(*seen), std::move(sent)};
}

core::DaemonEvent model_error(const core::PromptId& prompt, std::optional<std::string> handle = std::nullopt) {
  return core::DaemonEvent::ModelError{prompt, core::ProviderError{}, std::move(handle)};
}

core::Message assistant(const core::PromptId& prompt, std::vector<core::ContentBlock> blocks, bool harness = false) {
  return core::Message{core::Message::Assistant{std::move(blocks), prompt, base::now_utc(), std::nullopt, harness}};
}
core::ContentBlock text(std::string t) { return core::ContentBlock{core::ContentBlock::Text{std::move(t), std::nullopt}}; }
core::ContentBlock tool_use(std::string id, std::string name) {
  return core::ContentBlock{core::ContentBlock::ToolUse{std::move(id), std::move(name), boost::json::object{}, std::nullopt}};
}

using CompletionEventsTest = testing::TurnRunnerImplTest;

TEST_F(CompletionEventsTest, AMainModelErrorIsDurableBeforeTheSubscriberSeesIt) {
  app_->session.session_history.messages->set({history::testing::user_message("hello world, how are you")});
  auto [seen, sent] = block_on(send_while_observing(runner_, model_error(prompt_), &*events_, history::log_path(dir_)));
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  ASSERT_TRUE(seen.event && seen.event->get_if<core::DaemonEvent::ModelError>());
  EXPECT_NE(seen.log_when_seen.find("turn_outcome_v1"), std::string::npos) << "the outcome was on disk first";
  const std::vector<core::Message> log = on_disk();
  ASSERT_EQ(log.size(), 1u);
  const auto& outcome = std::get<core::Message::TurnOutcomeV1>(log[0].value);
  EXPECT_EQ(outcome.outcome, core::TurnOutcome(core::TurnOutcomeKnown::errored));
  EXPECT_EQ(outcome.prompt_id, prompt_);
  EXPECT_EQ(terminal_outcome_intent_for(*runner_, prompt_),
            (TerminalOutcomeIntent{core::TurnOutcomeKnown::errored, prompt_, true, false}));
  EXPECT_EQ(terminal_confirmation(*runner_), prompt_);
  EXPECT_TRUE(app_->session.published_stable_usage.get().has_value()) << "stable usage published for the error";
  EXPECT_EQ(authority_->count<core::SyncRecordKindV1::HistoryAppended>(), 1u);
}

TEST_F(CompletionEventsTest, AFailedOutcomeWriteStillSendsTheEvent) {
  struct Row {
    std::string name;
    bool outcome_already_in_conversation;
    TerminalOutcomeIntent intent;
  };
  for (const Row& row : {Row{"nothing recorded", false, {core::TurnOutcomeKnown::cancelled, prompt_, false, true}},
                         Row{"already recorded", true, {core::TurnOutcomeKnown::cancelled, prompt_, true, false}}}) {
    SCOPED_TRACE(row.name);
    std::vector<core::Message> before;
    if (row.outcome_already_in_conversation)
      before.push_back(core::Message{core::Message::TurnOutcomeV1{prompt_, core::TurnOutcomeKnown::cancelled,
                                                                  base::now_utc(), std::nullopt}});
    app_->session.session_history.messages->set(before);
    clear_terminal_confirmation(*runner_);
    base::log::Capture logs;
    FaultyFileSystem seam({{FsOp::fsync, "log.jsonl", 1, EIO}});
    std::pair<Observed, Sent> result;
    {
      base::ScopedFileSystem installed(seam);
      result = block_on(send_while_observing(runner_, core::DaemonEvent::TurnCancelled{prompt_}, &*events_,
                                             history::log_path(dir_)));
    }
    ASSERT_TRUE(result.first.event && result.first.event->get_if<core::DaemonEvent::TurnCancelled>())
        << "the event is still delivered";
    EXPECT_EQ(terminal_outcome_intent_for(*runner_, prompt_), row.intent);
    EXPECT_EQ(terminal_confirmation(*runner_), prompt_);
    EXPECT_EQ(memory(), before) << "the failed append was rolled back";
    if (row.outcome_already_in_conversation) {
      EXPECT_TRUE(result.second.has_value()) << "an outcome already recorded is not written twice";
      EXPECT_TRUE(logs.lines_with_message("failed to persist terminal turn outcome").empty());
      continue;
    }
    ASSERT_FALSE(result.second.has_value());
    EXPECT_EQ(result.second.error().display().rfind("provider error: transport error (Other): failed to persist turn outcome: ", 0), 0u)
        << result.second.error().display();
    EXPECT_EQ(logs.lines_with_message("failed to persist terminal turn outcome").size(), 1u);
  }
}

TEST_F(CompletionEventsTest, AClosedChannelFailsAndPublishesNothing) {
  events_.reset();
  const std::uint64_t counted = app_->events.dispatch_metrics->events_broadcast.load();
  core::DaemonEvent retry(core::DaemonEvent::RetryWait{prompt_, 1, 3, 500, "overloaded", "overloaded_error"});
  auto sent = block_on(send_event(runner_, std::move(retry)));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().display(), "event dispatch failed");
  EXPECT_EQ(authority_->count<core::SyncRecordKindV1::RetryScheduled>(), 0u);
  EXPECT_EQ(app_->events.dispatch_metrics->events_broadcast.load(), counted + 1) << "the attempt is still counted";

  auto terminal = block_on(send_event(runner_, core::DaemonEvent::MessageComplete{prompt_}));
  EXPECT_FALSE(terminal.has_value());
  EXPECT_FALSE(terminal_confirmation(*runner_).has_value());
}

TEST_F(CompletionEventsTest, RetryAndFailoverRecordsFollowASuccessfulSend) {
  ASSERT_TRUE(block_on(send_event(runner_, core::DaemonEvent::RetryWait{prompt_, 2, 5, 800, "summary", "rate_limit"})));
  ASSERT_TRUE(block_on(send_event(runner_, core::DaemonEvent::RetryWait{prompt_, 1, 5, 800, "s", "t", "sa-1"})));
  ASSERT_TRUE(block_on(send_event(runner_, core::DaemonEvent::SubagentModelFailover{"sa-1", "grp", "a/b", "c/d"})));
  EXPECT_EQ(authority_->records(),
            (std::vector<core::SyncRecordKindV1>{
                {core::SyncRecordKindV1::RetryScheduled{prompt_, 2, 5, 800, "rate_limit"}},
                {core::SyncRecordKindV1::SubagentModelFailover{"sa-1", "grp", "a/b", "c/d"}}}))
      << "a sub-agent's retry publishes nothing";
}

TEST_F(CompletionEventsTest, StampingAndTerminalEventsPerScope) {
  auto sub = subagent_runner("sa-1");
  ASSERT_TRUE(block_on(send_event(sub, core::DaemonEvent::TurnCancelled{prompt_})));
  auto got = next_event();
  ASSERT_TRUE(got && got->get_if<core::DaemonEvent::TurnCancelled>());
  EXPECT_EQ(got->get_if<core::DaemonEvent::TurnCancelled>()->subagent_handle, "sa-1");
  EXPECT_EQ(terminal_confirmation(*sub), prompt_);
  EXPECT_FALSE(terminal_outcome_intent_for(*sub, prompt_)) << "a sub-agent records no outcome";
  EXPECT_TRUE(memory().empty());

  clear_terminal_confirmation(*sub);
  core::DaemonEvent foreign(core::DaemonEvent::ModelError{prompt_, core::ProviderError{}, "sa-2"});
  ASSERT_TRUE(block_on(send_event(sub, std::move(foreign))));
  got = next_event();
  EXPECT_EQ(got->get_if<core::DaemonEvent::ModelError>()->subagent_handle, "sa-2") << "a present handle is kept";
  EXPECT_FALSE(terminal_confirmation(*sub)) << "not terminal for this runner";

  struct Row {
    core::DaemonEvent event;
    bool main_terminal;
    bool sub_terminal;
  };
  const Row rows[] = {
      {core::DaemonEvent::MessageComplete{prompt_}, true, false},
      {core::DaemonEvent::MessageComplete{prompt_, "sa-1"}, false, true},
      {core::DaemonEvent::HarnessError{prompt_, "r"}, true, false},
      {core::DaemonEvent::TurnCancelled{prompt_, core::CancellationReason::user_cancelled, "sa-1"}, false, true},
      {core::DaemonEvent::MessageStart{prompt_}, false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_terminal_event(*runner_, row.event), row.main_terminal) << row.event.type_name();
    EXPECT_EQ(is_terminal_event(*sub, row.event), row.sub_terminal) << row.event.type_name();
  }

  ASSERT_TRUE(block_on(send_event(runner_, core::DaemonEvent::MessageComplete{prompt_})));
  EXPECT_TRUE(memory().empty()) << "message_complete records no outcome";
  EXPECT_EQ(terminal_confirmation(*runner_), prompt_);
}

TEST_F(CompletionEventsTest, MeaningfulVisibleOutputOfTheCurrentPrompt) {
  const core::PromptId other = core::PromptId::new_v7();
  struct Row {
    std::string name;
    std::vector<core::Message> conversation;
    bool meaningful;
  };
  const Row rows[] = {
      {"nothing", {}, false},
      {"harness cancelled note", {assistant(prompt_, {text(text_policy::cancelled_no_output_give_up_text())}, true)},
       false},
      {"harness refusal note, padded", {assistant(prompt_, {text("  " + text_policy::default_refusal_note_text())}, true)},
       false},
      {"same note written by the model", {assistant(prompt_, {text(text_policy::cancelled_no_output_give_up_text())})},
       true},
      {"other harness text", {assistant(prompt_, {text("compacted")}, true)}, true},
      {"tool use", {assistant(prompt_, {tool_use("c1", "file_read")}, true)}, true},
      {"thinking and blank text", {assistant(prompt_, {core::ContentBlock{core::ContentBlock::Thinking{"hmm", ""}}, text("  ")})},
       false},
      {"another prompt's text", {assistant(other, {text("earlier answer")})}, false},
  };
  for (const Row& row : rows) {
    app_->session.session_history.messages->set(row.conversation);
    EXPECT_EQ(turn_has_meaningful_visible_output(*runner_), row.meaningful) << row.name;
  }
  app_->session.session_history.messages->set({assistant(other, {text(text_policy::empty_response_give_up_text())}),
                                               assistant(other, {text("real")}, true)});
  EXPECT_FALSE(has_substantive_assistant_text(*runner_));
  app_->session.session_history.messages->set({assistant(other, {text("real")})});
  EXPECT_TRUE(has_substantive_assistant_text(*runner_)) << "any prompt counts";
}

TEST_F(CompletionEventsTest, ToolNameForCallIdTakesTheNewest) {
  app_->session.session_history.messages->set({assistant(prompt_, {tool_use("c1", "file_read")}),
                                               assistant(prompt_, {text("x"), tool_use("c1", "shell_exec")})});
  EXPECT_EQ(tool_name_for_call_id(*runner_, "c1"), "shell_exec");
  EXPECT_EQ(tool_name_for_call_id(*runner_, "c2"), std::nullopt);
}

TEST_F(CompletionEventsTest, NotificationsPersistThenStream) {
  auto appended = block_on(append_notification_message(runner_, "note", "output-loop give-up notification"));
  ASSERT_TRUE(appended.has_value());
  ASSERT_EQ(on_disk().size(), 1u);
  EXPECT_TRUE(std::get<core::Message::Assistant>(on_disk()[0].value).harness_generated);
  ASSERT_TRUE(block_on(emit_notification_message(runner_, *appended)));
  std::vector<std::string_view> kinds;
  while (auto e = next_event()) kinds.push_back(e->type_name());
  EXPECT_EQ(kinds, (std::vector<std::string_view>{"content_block_start", "content_block_delta", "content_block_stop"}));

  ASSERT_TRUE(block_on(emit_notification_message(subagent_runner("sa-1"), "note")));
  EXPECT_FALSE(next_event()) << "a sub-agent emits nothing";

  app_->latch_durable_state_inconsistent();
  auto refused = block_on(append_notification_message(runner_, "note", "tool-markup give-up notification"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "provider error: transport error (Other): failed to persist tool-markup give-up notification: blocking task failure: session "
            "durable state is inconsistent");
}

}  // namespace
}  // namespace ow::daemon::agent_loop::turn_runner_impl
