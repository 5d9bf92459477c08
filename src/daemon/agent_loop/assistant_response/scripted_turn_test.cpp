// Whole turns through the loop, the real provider attempt and the scripted test provider.
#include <gtest/gtest.h>

#include "daemon/agent_loop/assistant_response/testing/turn_testing.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"

namespace ow::daemon::agent_loop {
namespace {

using ::testing::ElementsAre;
using testing::ScriptedTurnTest;
using Event = core::DaemonEvent;
namespace text_policy = turn_runner_impl::text_policy;

// A text block that the stream closes, then silence.
constexpr std::string_view kClosedTextThenSilence =
    "{idle_stall: {initial_chunks: [{type: block_start, index: 0, kind: {type: text}}, "
    "{type: delta, index: 0, delta: {type: text, text: 'half an answer'}}, {type: block_stop, index: 0}]}}";

std::vector<std::string> assistant_texts(const std::vector<core::Message>& log) {
  std::vector<std::string> out;
  for (const auto& m : log) {
    const auto* a = std::get_if<core::Message::Assistant>(&m.value);
    if (!a) continue;
    for (const auto& b : a->blocks)
      if (const auto* t = std::get_if<core::ContentBlock::Text>(&b.value)) out.push_back(t->text);
  }
  return out;
}

TEST_F(ScriptedTurnTest, ATextAnswerCompletesTheTurnWithItsOutcome) {
  script("{default: {ignore: {text: 'all done'}}}");
  const TurnResult result = turn();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_FALSE(result->cancelled);
  EXPECT_EQ(seen_of<Event::MessageComplete>().size(), 1u);
  EXPECT_TRUE(turn_runner_impl::already_recorded(*runner_, runner_->identity.prompt_id));
  EXPECT_EQ(last_assistant_on_disk().value_or(std::vector<core::ContentBlock>{}).size(), 1u);
}

TEST_F(ScriptedTurnTest, FourEmptyAnswersGiveThreeContinuationsThenTheGiveUp) {
  script("{default: error, rules: [{matcher: {substring: ''}, response: empty}]}");
  prompt_in_history("hi");
  const TurnResult result = turn();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_THAT(user_texts(), ElementsAre(text_policy::empty_response_continuation_text(),
                                        text_policy::empty_response_continuation_text(),
                                        text_policy::empty_response_continuation_text()));
  EXPECT_EQ(seen_of<Event::MessageComplete>().size(), 1u);
  EXPECT_EQ(phases_->iterations_at_completion.size(), 4u);
}

TEST_F(ScriptedTurnTest, FourCutOffToolArgumentsAreRetriedThenAnsweredWithAnError) {
  script("{default: {ignore: {text: 'ok then'}}, rules: [{matcher: {substring: ''}, count: 4, "
         "response: {raw_tool_use: [toolu_1, glob, '{\"pattern\":\"*.c']}}]}");
  const TurnResult result = turn();
  ASSERT_TRUE(result) << result.error().display();
  std::vector<std::uint32_t> attempts;
  for (const auto& w : seen_of<Event::RetryWait>())
    if (w.error_type == "malformed_tool_json") attempts.push_back(w.attempt);
  EXPECT_THAT(attempts, ElementsAre(1u, 2u, 3u));
  std::vector<std::string> results;
  for (const auto& m : written_by_row())
    if (const auto* r = std::get_if<core::Message::ToolResult>(&m.value))
      for (const auto& one : r->results) results.push_back(std::get<std::string>(one.content.value));
  EXPECT_THAT(results, ElementsAre("tool call arguments were not valid JSON after 3 retries / 4 total attempts (tool: "
                                   "glob, preview: {\"pattern\":\"*.c)"));
  EXPECT_EQ(seen_of<Event::MessageComplete>().size(), 1u) << "the fifth answer completes the turn";
}

TEST_F(ScriptedTurnTest, AQueuedPromptTakesOverAtThePreamble) {
  script("{default: {ignore: {text: 'answered'}}}");
  app_->session.pending_turn_input.with([&](pending_turn_input::PendingTurnInputQueue& q) {
    return q.enqueue(prompt_, "second thoughts", {}, {});
  });
  const TurnResult result = turn();
  ASSERT_TRUE(result) << result.error().display();
  const auto starts = seen_of<Event::MessageStart>();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].prompt_id, runner_->identity.prompt_id) << "the new prompt runs under its own id";
  EXPECT_THAT(phases_->iterations_at_completion, ElementsAre(1u)) << "the iteration count started again";
}

TEST_F(ScriptedTurnTest, ContainmentBouncesMarkupAndEndsRepeatedOutput) {
  struct Row {
    std::string answer;
    bool stop_blocks;   // a blocking stop hook keeps the turn going after each answer
    std::vector<std::string> reminders;
    std::string code;
  };
  const std::vector<Row> rows = {
      {"'<tool_call>{\"name\":\"ls\"}'", false, {"tool_markup_bounce", "tool_markup_bounce"},
       "tool_markup_bounce_exhausted"},
      {"'I keep saying the same thing.'", true, {"output_loop_mild", "output_loop_strong"}, "output_loop"},
  };
  auto hooks = std::make_shared<testing::ScriptedHooks>();
  app_->services.hook_dispatcher.with([&](auto& slot) { slot = hooks; });
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    next_attempt_row();
    hooks->answer("stop", row.stop_blocks ? std::vector<hooks::TypedHookRun>{testing::hook("again", {{"outcome", "continue"}})}
                                          : std::vector<hooks::TypedHookRun>{});
    script("{default: {ignore: {text: " + row.answer + "}}}");
    runner_->model.model.flaky_model_containment = true;
    runner_->identity.max_tool_turns = 20;
    const TurnResult result = turn();
    ASSERT_TRUE(result) << result.error().display();
    std::vector<std::string> reminders;
    for (const auto& m : written_by_row())
      if (const auto* r = std::get_if<core::Message::SystemReminder>(&m.value)) reminders.push_back(r->reminder.slug);
    EXPECT_EQ(reminders, row.reminders);
    std::string code;
    for (const auto& e : seen_of<Event::ModelError>())
      if (const auto* o = std::get_if<core::ProviderError::Other>(&e.error.v)) code = o->code;
    EXPECT_EQ(code, row.code);
  }
}

TEST_F(ScriptedTurnTest, ARefusalWithMalformedToolArgumentsIsAnsweredWithoutARetry) {
  script("{default: {ignore: {text: 'unused'}}, rules: [{matcher: {substring: ''}, count: 1, response: {flex_queue: "
         "{entries: [[0, {raw_tool_use: [toolu_1, glob, '{\"pattern\":']}], [0, {refusal: {reason: policy}}]]}}}]}");
  const TurnResult result = turn();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(seen_of<Event::RetryWait>().empty()) << "a refusal wins over the malformed-JSON retry";

  // The coerced call, then the cancelled result and the refusal, adjacent: one append.
  const auto log = written_by_row();
  std::size_t results_at = log.size();
  for (std::size_t i = 0; i < log.size(); ++i)
    if (std::holds_alternative<core::Message::ToolResult>(log[i].value)) results_at = i;
  ASSERT_LT(results_at + 1, log.size());
  ASSERT_GT(results_at, 0u);
  const auto* coerced = std::get_if<core::Message::Assistant>(&log[results_at - 1].value);
  ASSERT_NE(coerced, nullptr) << "the answer itself, its call coerced, comes first";
  ASSERT_EQ(coerced->blocks.size(), 1u);
  EXPECT_EQ(std::get<core::ContentBlock::ToolUse>(coerced->blocks[0].value).input, boost::json::value(boost::json::object{}));
  const auto& cancelled = std::get<core::Message::ToolResult>(log[results_at].value).results;
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].tool_use_id, "toolu_1");
  EXPECT_EQ(std::get<std::string>(cancelled[0].content.value), "tool execution cancelled by user");
  const std::string refusal = text_policy::refusal_text(std::string_view("policy"));
  EXPECT_THAT(assistant_texts({log[results_at + 1]}), ElementsAre(refusal));

  // After the result's event: the refusal as block 0, then the completion.
  std::vector<std::string> after;
  bool past_result = false;
  for (const auto& e : seen_) {
    if (e.get_if<Event::ToolResult>()) past_result = true;
    if (past_result) after.emplace_back(e.type_name());
  }
  ASSERT_GE(after.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(after.begin(), after.begin() + 4),
              ElementsAre("tool_result", "content_block_start", "content_block_delta", "content_block_stop"));
  EXPECT_EQ(seen_of<Event::MessageComplete>().size(), 1u);
  EXPECT_TRUE(phases_->batches.empty()) << "no tool batch after a refusal";
}

TEST_F(ScriptedTurnTest, ALifetimeCutAnswerIsContinuedInTheSameTurn) {
  env_->set("OSTRAWIND_TEST_PROVIDER_STREAM_MAX_LIFETIME_SECS", "1");
  script("{default: {ignore: {text: 'the rest'}}, rules: [{matcher: {substring: ''}, count: 1, response: " +
         std::string(kClosedTextThenSilence) + "}]}");
  prompt_in_history("hi");
  const TurnResult result = turn();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_FALSE(result->cancelled);
  const auto log = written_by_row();
  EXPECT_THAT(assistant_texts(log), ElementsAre("half an answer", "the rest"));
  EXPECT_THAT(user_texts(), ElementsAre(text_policy::stream_lifetime_continuation_text()));
  // The cut answer, the continuation, the rest: in that order.
  std::vector<std::string> order;
  for (const auto& m : log) {
    if (std::holds_alternative<core::Message::Assistant>(m.value)) order.push_back("assistant");
    if (std::holds_alternative<core::Message::User>(m.value)) order.push_back("user");
  }
  EXPECT_THAT(order, ElementsAre("assistant", "user", "assistant"));
  EXPECT_EQ(seen_of<Event::MessageComplete>().size(), 1u);
}

TEST_F(ScriptedTurnTest, ACancelDuringTheIdleStallWaitEndsTheTurnAsCancelled) {
  env_->set("OSTRAWIND_TEST_PROVIDER_STREAM_IDLE_TIMEOUT_SECS", "1");
  env_->set("OSTRAWIND_TEST_STALL_BACKOFF_BASE_MS", "600000");
  script("{default: {ignore: {text: 'never asked'}}, rules: [{matcher: {substring: ''}, count: 1, response: " +
         std::string(kClosedTextThenSilence) + "}]}");
  runner_->identity.prompt_id = core::PromptId::new_v7();
  auto handle = runtime_.spawn(run_with_compaction(runner_, std::make_shared<SessionCompaction>()));
  events_until([](const Event& e) {
    const auto* w = e.get_if<Event::RetryWait>();
    return w && w->error_type == "stream_idle_timeout";
  });
  EXPECT_THAT(assistant_texts(written_by_row()), ElementsAre("half an answer")) << "persisted before the wait";
  cancel();
  auto joined = block_on(handle.join());
  drain_events();
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << joined->error().display();
  EXPECT_TRUE((*joined)->cancelled);
  EXPECT_EQ(seen_of<Event::TurnCancelled>().size(), 1u);
  EXPECT_THAT(assistant_texts(written_by_row()), ElementsAre("half an answer")) << "the provider was not asked again";
}

TEST_F(ScriptedTurnTest, AShutdownDuringTheMalformedJsonWaitFinishesTheTurn) {
  script("{default: {ignore: {text: 'never asked'}}, rules: [{matcher: {substring: ''}, "
         "response: {raw_tool_use: [toolu_1, glob, '{\"pattern\":']}}]}");
  runner_->identity.prompt_id = core::PromptId::new_v7();
  auto handle = runtime_.spawn(run_with_compaction(runner_, std::make_shared<SessionCompaction>()));
  events_until([](const Event& e) {
    const auto* w = e.get_if<Event::RetryWait>();
    return w && w->error_type == "malformed_tool_json";
  });
  shut_down();
  auto joined = block_on(handle.join());
  drain_events();
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << joined->error().display();
  EXPECT_FALSE((*joined)->cancelled) << "a shutdown is not a cancellation";
  EXPECT_TRUE(seen_of<Event::TurnCancelled>().empty());
  EXPECT_TRUE(turn_runner_impl::already_recorded(*runner_, runner_->identity.prompt_id)) << "its outcome is recorded";
  EXPECT_TRUE(assistant_texts(written_by_row()).empty()) << "nothing of the malformed answer is kept";
  for (const auto& m : written_by_row()) EXPECT_FALSE(std::holds_alternative<core::Message::Assistant>(m.value));
}

}  // namespace
}  // namespace ow::daemon::agent_loop
