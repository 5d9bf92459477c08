// Whole turns through the loop, the real provider attempt and the scripted test provider.
#include <gtest/gtest.h>

#include "daemon/agent_loop/assistant_response/turn_testing.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"

namespace ow::daemon::agent_loop {
namespace {

using ::testing::ElementsAre;
using testing::ScriptedTurnTest;
using Event = core::DaemonEvent;
namespace text_policy = turn_runner_impl::text_policy;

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
    hooks->answer("stop", row.stop_blocks ? std::vector<hooks::HookResult>{testing::hook("again", {{"decision", "block"}})}
                                          : std::vector<hooks::HookResult>{});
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

}  // namespace
}  // namespace ow::daemon::agent_loop
