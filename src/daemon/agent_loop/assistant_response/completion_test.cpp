// Completion of responses without tool calls and the iteration preamble, over a real
// application state and session log.
#include <gtest/gtest.h>

#include "daemon/agent_loop/assistant_response/hook_verdicts.hpp"
#include "daemon/agent_loop/assistant_response/testing/response_testing.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"

namespace ow::daemon::agent_loop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::hook;
using testing::ResponseTest;
using Event = core::DaemonEvent;
namespace text_policy = turn_runner_impl::text_policy;

FinalizedResponse visible() {
  FinalizedResponse r;
  r.has_visible_content = true;
  r.assistant_message_index = 1;
  return r;
}
FinalizedResponse empty() { return FinalizedResponse{}; }

class CompletionTest : public ResponseTest {
 protected:
  std::optional<pending_turn_input::EnqueuedItem> queue(std::string content) {
    return app_->session.pending_turn_input.with([&](pending_turn_input::PendingTurnInputQueue& q) {
      return q.enqueue(prompt_, std::move(content), {}, {});
    });
  }
};

TEST_F(CompletionTest, ATextAnswerCompletesWithMessageCompleteAndItsOutcome) {
  PhaseResult r = complete(visible());
  const TurnResult* ended = returned(r);
  ASSERT_NE(ended, nullptr);
  ASSERT_TRUE(*ended);
  EXPECT_FALSE((*ended)->cancelled);
  EXPECT_EQ(of<Event::MessageComplete>(events()).size(), 1u);
  EXPECT_EQ(turn_runner_impl::terminal_confirmation(*runner_), runner_->identity.prompt_id);
}

TEST_F(CompletionTest, FourEmptyAnswersGiveThreeContinuationsThenTheGiveUpThenCompletion) {
  append_user("do it");
  mark_log();
  for (std::uint32_t n = 1; n <= 3; ++n) {
    EXPECT_TRUE(continued(complete(empty()))) << n;
    EXPECT_EQ(frame_.empty_responses, n);
  }
  EXPECT_THAT(user_texts_written(), ElementsAre(text_policy::empty_response_continuation_text(),
                                                text_policy::empty_response_continuation_text(),
                                                text_policy::empty_response_continuation_text()));
  (void)events();
  PhaseResult r = complete(empty());
  ASSERT_NE(returned(r), nullptr);
  EXPECT_EQ(frame_.give_up_count, 1u);
  const auto seen = events();
  EXPECT_EQ(of<Event::MessageComplete>(seen).size(), 1u);
  bool notified = false;
  for (const auto& m : written_by_row())
    if (const auto* a = std::get_if<core::Message::Assistant>(&m.value))
      for (const auto& b : a->blocks)
        if (const auto* t = std::get_if<core::ContentBlock::Text>(&b.value))
          notified |= t->text == text_policy::empty_response_give_up_text();
  EXPECT_TRUE(notified) << "the give-up notification is persisted";
}

TEST_F(CompletionTest, ASubagentGivesUpWithAHarnessErrorNamingTheResponseKind) {
  for (const bool reasoning : {false, true}) {
    SCOPED_TRACE(reasoning);
    fresh_row();
    runner_ = subagent_runner("sa-1");
    frame_.empty_responses = 3;
    frame_.reasoning_only_responses = 3;
    FinalizedResponse response = empty();
    response.reasoning_only = reasoning;
    PhaseResult r = complete(response);
    const TurnResult* ended = returned(r);
    ASSERT_NE(ended, nullptr);
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().display(), reasoning ? "harness exhausted: reasoning-only response exhausted after 3 attempts"
                                                  : "harness exhausted: empty response exhausted after 3 attempts");
  }
}

TEST_F(CompletionTest, StopHooksFailClosedOnErrorAndLetAStopEndTheTurn) {
  use_hooks();
  hooks_->answer("stop", {hook("guard", {{"outcome", "error"}, {"message", "boom"}})});
  PhaseResult r = complete(visible());
  ASSERT_NE(returned(r), nullptr);
  auto seen = events();
  EXPECT_EQ(of<Event::HookFired>(seen).size(), 1u);
  ASSERT_EQ(of<Event::ModelError>(seen).size(), 1u);
  EXPECT_THAT(of<Event::ModelError>(seen)[0].error.display(), HasSubstr("stop hook error: boom"));
  EXPECT_TRUE(of<Event::MessageComplete>(seen).empty());

  fresh_row();
  hooks_->answer("stop", {hook("quiet", {{"outcome", "stop"}})});
  EXPECT_NE(returned(complete(visible())), nullptr);
  EXPECT_EQ(of<Event::MessageComplete>(events()).size(), 1u);

  fresh_row();
  hooks_->answer("stop", {hook("again", {{"outcome", "continue"}})});
  EXPECT_TRUE(continued(complete(visible()))) << "a block without text runs another iteration";
  EXPECT_TRUE(written_by_row().empty());

  fresh_row();
  hooks_->answer("stop", {hook("again", {{"outcome", "continue"}, {"stdout", "also run the tests"}})});
  EXPECT_TRUE(continued(complete(visible())));
  EXPECT_THAT(user_texts_written(), ElementsAre("also run the tests"));
}

TEST_F(CompletionTest, AStructuredSubagentIsPressedToCallItsExitTool) {
  runner_ = subagent_runner("sa-2");
  runner_->identity.required_exit_tool = "exit_tool";
  frame_.exit_tool_name = "exit_tool";
  std::vector<std::string> path;
  for (int i = 0; i < 5; ++i) {
    PhaseResult r = complete(visible());
    if (continued(r)) {
      path.push_back("continue");
      continue;
    }
    path.push_back(returned(r) && !*returned(r) ? returned(r)->error().display() : "other");
    break;
  }
  EXPECT_THAT(path, ElementsAre("continue", "continue", "continue",
                                "harness exhausted: structured exit disobedience exhausted after 2 retries without a "
                                "valid exit"));
  EXPECT_TRUE(frame_.wrap_up.force_exit_tool);
}

TEST_F(CompletionTest, AQueuedPromptAtTheGoalSafePointKeepsTheIterationBudget) {
  frame_.max_tool_turns = 10;
  frame_.retry.iteration = 7;
  frame_.empty_responses = 2;
  const core::PromptId first = runner_->identity.prompt_id;
  ASSERT_TRUE(queue("and then this"));
  PhaseResult r = complete(visible());
  EXPECT_TRUE(continued(r));
  EXPECT_NE(runner_->identity.prompt_id, first);
  EXPECT_EQ(frame_.retry.iteration, 7u) << "the new prompt has 3 iterations left";
  EXPECT_EQ(frame_.empty_responses, 0u);
  const auto starts = of<Event::MessageStart>(events());
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].prompt_id, runner_->identity.prompt_id);
}

TEST_F(CompletionTest, AQueuedPromptAtThePreambleStartsTheIterationsAgain) {
  frame_.retry.iteration = 7;
  frame_.empty_responses = 2;
  const core::PromptId first = runner_->identity.prompt_id;
  ASSERT_TRUE(queue("new prompt"));
  PhaseResult r = preamble();
  EXPECT_TRUE(restarted(r));
  EXPECT_EQ(frame_.retry.iteration, 0u);
  EXPECT_EQ(frame_.empty_responses, 0u);
  EXPECT_NE(runner_->identity.prompt_id, first);
  const auto seen = events();
  const auto starts = of<Event::MessageStart>(seen);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].prompt_id, runner_->identity.prompt_id);
  EXPECT_EQ(of<Event::MessageComplete>(seen).size(), 1u) << "the finished prompt's usage is recorded";
  EXPECT_FALSE(frame_.builtin_reminder_appended);
}

TEST_F(CompletionTest, PreModelTurnHookVerdicts) {
  use_hooks();
  frame_.retry.iteration = 3;
  hooks_->answer("pre_model_turn", {hook("gate", {{"outcome", "retry"}, {"reason", "not now"}})});
  EXPECT_TRUE(restarted(preamble()));
  EXPECT_EQ(frame_.retry.iteration, 3u) << "a blocked iteration still counts";
  ASSERT_TRUE(runner_->loop.pending_pre_model_block);
  EXPECT_EQ(runner_->loop.pending_pre_model_block->hook_name, "gate");
  auto fired = of<Event::HookFired>(events());
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].outcome, core::HookOutcome::blocked);

  hooks_->answer("pre_model_turn", {hook("gate", {{"outcome", "error"}, {"message", "m"}})});
  PhaseResult r = preamble();
  ASSERT_NE(returned(r), nullptr);
  ASSERT_EQ(of<Event::ModelError>(events()).size(), 1u);

  hooks_->answer("pre_model_turn", {hook("ctx", {{"outcome", "proceed"}, {"additional_context", "branch is main"}})});
  EXPECT_TRUE(continued(preamble()));
  EXPECT_TRUE(continued(preamble()));
  hooks_->answer("pre_model_turn", {hook("ctx", {{"outcome", "proceed"}, {"additional_context", "branch is dev"}})});
  EXPECT_TRUE(continued(preamble()));
  EXPECT_THAT(reminders_written(), ElementsAre("pre-model-turn:ctx", "pre-model-turn:ctx"))
      << "the same context from the same hook is injected once";
}

TEST(HookContext, LongContextIsCutAtACharacterBoundary) {
  std::string text(16383, 'a');
  text += "\u00e9\u00e9";
  const std::string cut = iteration_preamble::cut_hook_context(text);
  EXPECT_EQ(cut, std::string(16383, 'a') + "\n[hook additional_context truncated at 16384 bytes]");
  EXPECT_EQ(iteration_preamble::cut_hook_context("short"), "short");
}

// The dispatcher every session starts with: nothing runs, so both gated events allow.
TEST(HookDispatcherContract, TheEmptyDispatcherAllowsTheTurnsGatedEvents) {
  rt::TestRuntime rt;
  auto dispatcher = hooks::HookDispatcher::empty();
  for (const char* event : {"pre_model_turn", "stop"}) {
    auto results = rt.block_on(dispatcher->dispatch(event, boost::json::object{}, hooks::DispatchEnv{}));
    EXPECT_EQ(hook_verdicts::aggregate_blocking(results).outcome, core::HookOutcome::allowed) << event;
  }
}

hooks::TypedHookRun run_of(std::string event, std::string outcome, std::string name) {
  boost::json::object output{{"outcome", outcome}};
  if (outcome == "error") output["message"] = name;
  if (outcome == "deny" || outcome == "continue") output["reason"] = name;
  hooks::TypedHookRun r = hook(std::move(name), std::move(output));
  r.event = std::move(event);
  return r;
}

TEST(HookVerdicts, TheFirstBlockingOrErrorRunDecides) {
  struct Row {
    std::vector<hooks::TypedHookRun> results;
    core::HookOutcome outcome;
    std::string from;
  };
  const std::vector<Row> rows = {
      {{}, core::HookOutcome::allowed, ""},
      {{run_of("pre_tool_use", "allow", "a"), run_of("pre_tool_use", "error", "b"), run_of("pre_tool_use", "deny", "c")},
       core::HookOutcome::error, "b"},
      {{run_of("pre_tool_use", "allow", "a"), run_of("pre_tool_use", "deny", "b"), run_of("pre_tool_use", "error", "c")},
       core::HookOutcome::blocked, "b"},
      {{run_of("stop", "stop", "a"), run_of("stop", "continue", "b")}, core::HookOutcome::blocked, "b"},
      {{run_of("stop", "stop", "a"), run_of("stop", "stop", "b")}, core::HookOutcome::allowed, ""},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto verdict = hook_verdicts::aggregate_blocking(rows[i].results);
    EXPECT_EQ(verdict.outcome, rows[i].outcome) << i;
    const std::string from = verdict.output.error_message ? *verdict.output.error_message
                                                          : verdict.output.block_reason.value_or(
                                                                verdict.output.injection_text.value_or(""));
    EXPECT_EQ(from, rows[i].from) << i;
  }
}

// Each runner's hooks go to its session's current dispatcher: a sub-agent's to its parent
// session's, read again at each dispatch, with its own directory, model and caller's facet.
TEST_F(CompletionTest, EveryRunnerReadsItsSessionsDispatcherAndItsOwnEnvironment) {
  use_hooks();
  app_->session.active_facet.set("execute");
  const std::filesystem::path project = app_->identity.session_context.project_dir;
  runner_->identity.project_dir = project;
  auto own_state = std::make_shared<rt::Locked<core::DurableSessionState>>(
      core::DurableSessionState::with_cwd_floor(project));
  own_state->with([&](core::DurableSessionState& s) { s.cwd.push(project / "sub"); });
  auto facet = std::make_shared<rt::Locked<std::string>>("review");

  auto subagent = [&](std::shared_ptr<rt::Locked<core::DurableSessionState>> state,
                      std::shared_ptr<rt::Locked<std::string>> caller_facet) {
    auto r = std::make_shared<turn_runner::TurnRunner>();
    r->identity.project_dir = project;
    r->identity.subagent_handle = "tester:scout";
    r->model.model.name = "small";
    auto context = turn_runner::SubagentRuntimeContext::from_app_state(app_);
    r->session.subagent_context = caller_facet ? context->with_caller_facet(nullptr, caller_facet) : context;
    r->session.session_state = std::move(state);
    return r;
  };
  auto detached = std::make_shared<turn_runner::TurnRunner>();
  detached->identity.project_dir = project;
  detached->model.model.name = "m1";

  struct Row {
    std::string what;
    std::shared_ptr<turn_runner::TurnRunner> runner;
    bool sees_session_dispatcher;
    std::string cwd;
    std::optional<std::string> model, facet;
  };
  const std::vector<Row> rows = {
      {"the main session", runner_, true, project.string(), "m1", "execute"},
      {"a sub-agent inside sub/", subagent(own_state, nullptr), true, (project / "sub").string(), "small", "execute"},
      {"a nested sub-agent", subagent(own_state, facet), true, (project / "sub").string(), "small", "review"},
      {"a sub-agent without its own state", subagent(nullptr, nullptr), true, project.string(), "small", "execute"},
      {"a runner without any session", detached, false, project.string(), "m1", std::nullopt},
  };
  auto swapped = std::make_shared<testing::ScriptedHooks>();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const hooks::DispatchEnv env = hook_verdicts::hook_dispatch_env(*row.runner);
    EXPECT_EQ(env.agent_cwd, row.cwd);
    EXPECT_EQ(env.project_dir, project.string());
    EXPECT_EQ(env.model_name, row.model);
    EXPECT_EQ(env.facet_name, row.facet);
    EXPECT_EQ(hook_verdicts::hook_dispatcher(*row.runner) == hooks_, row.sees_session_dispatcher);
    // An approval or reload swaps the slot; the same runner's next dispatch uses the new one.
    app_->services.hook_dispatcher.set(swapped);
    EXPECT_EQ(hook_verdicts::hook_dispatcher(*row.runner) == swapped, row.sees_session_dispatcher);
    use_hooks();
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop
