// Answers, labels and outcomes: what each kind answers to yes, no and submit, how an answer is
// labelled, which answers close at once and release the turn, and what the outcome event does
// to the state. The answer task runs against a FakeServer on 127.0.0.1.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/record/api.hpp"
#include "cli/tui/interrogative_handler/interrogative_handler.hpp"
#include "cli/tui/interrogative_takeover/question_body.hpp"
#include "cli/tui/link/testing/link_testing.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/turn_timers.hpp"

namespace ow::cli::tui {
namespace {

using R = core::InterrogativeResponse;
using testing::json_answer;
using testing::Link;

PendingInterrogative pending(core::InterrogativeType type, std::optional<std::string> subagent = std::nullopt) {
  return PendingInterrogative{testing::question(testing::kQ1), type, "Go on?", testing::prompt(testing::kP1),
                              std::move(subagent)};
}

PendingInterrogative ask_form() {
  const std::string json = fmt::format(
      R"({{"type":"ask_user_question","prompt_id":"{}","interrogative_id":"{}","payload":{{"questions":[]}}}})",
      testing::kP1, testing::kQ1);
  PendingInterrogative p = pending(core::InterrogativeType::clarification);
  p.event = std::make_shared<const core::DaemonEvent>(rl::from_json<core::DaemonEvent>(json));
  return p;
}

TEST(InterrogativeAnswers, YesAndNoByKind) {
  using T = core::InterrogativeType;
  struct Row {
    T kind;
    R yes, no, submit;
  };
  const R cancel{R::Cancel{}};
  const std::vector<Row> rows = {
      {T::permission, R{R::PermissionAnswer{true, core::PersistenceTarget::session}}, R{R::PermissionAnswer{false, {}}},
       cancel},
      {T::confirmation, R{R::ConfirmationAnswer{true}}, R{R::ConfirmationAnswer{false}}, cancel},
      {T::capability, R{R::CapabilityAnswer{true}}, R{R::CapabilityAnswer{false}}, cancel},
      {T::goal_proposal, R{R::GoalProposalAnswer{true}}, R{R::GoalProposalAnswer{false}}, cancel},
      // Without options a clarification's submit is its (empty) text.
      {T::clarification, cancel, cancel, R{R::ClarificationText{""}}},
      // A plan opens with its first decision selected.
      {T::plan_handoff, cancel, cancel,
       R{R::PlanHandoffAnswer{core::PlanHandoffDecision{core::PlanHandoffDecision::ImplementNewContext{}}}}},
  };
  for (const Row& r : rows) {
    AppState state = new_demo(rt::Instant{});
    state.show_or_queue_interrogative(pending(r.kind));
    EXPECT_EQ(pending_yes_response(state), r.yes) << static_cast<int>(r.kind);
    EXPECT_EQ(pending_no_response(state), r.no) << static_cast<int>(r.kind);
    EXPECT_EQ(pending_submit_response(state), r.submit) << static_cast<int>(r.kind);
  }
  EXPECT_EQ(pending_yes_response(new_demo(rt::Instant{})), R{R::Cancel{}});
}

TEST(InterrogativeAnswers, Labels) {
  using core::PersistenceTarget;
  const std::vector<std::pair<R, std::string>> rows = {
      {R{R::Cancel{}}, "Cancel"},
      {R{R::PermissionAnswer{true, {}}}, "Allow once"},
      {R{R::PermissionAnswer{true, PersistenceTarget::session}}, "Allow (session)"},
      {R{R::PermissionAnswer{true, PersistenceTarget::project_local}}, "Allow (project local)"},
      {R{R::PermissionAnswer{true, PersistenceTarget::project}}, "Allow (project)"},
      {R{R::PermissionAnswer{true, PersistenceTarget::user_local}}, "Allow (user local)"},
      {R{R::PermissionAnswer{true, PersistenceTarget::user}}, "Allow (user)"},
      {R{R::PermissionAnswer{false, {}}}, "Deny"},
      {R{R::ConfirmationAnswer{true}}, "Confirm"},
      {R{R::ConfirmationAnswer{false}}, "Reject"},
      {R{R::ClarificationChoice{"a"}}, "Choose clarification"},
      {R{R::ClarificationText{"a"}}, "Send clarification"},
      {R{R::CapabilityAnswer{true}}, "Grant capability"},
      {R{R::CapabilityAnswer{false}}, "Deny capability"},
      {R{R::PlanHandoffAnswer{core::PlanHandoffDecision{core::PlanHandoffDecision::Cancel{}}}}, "Answer plan handoff"},
      {R{R::PlanHandoffAnswer{core::PlanHandoffDecision{core::PlanHandoffDecision::Refuse{"no"}}}},
       "Refuse with feedback"},
      {R{R::GoalProposalAnswer{true}}, "Approve goal"},
      {R{R::GoalProposalAnswer{false}}, "Reject goal"},
      {R{R::AskUserQuestionAnswers{}}, "Answer question"},
  };
  for (const auto& [answer, label] : rows) EXPECT_EQ(response_label(answer), label);
}

struct Sent {
  std::unique_ptr<httpc::testing::FakeServer> server;
  std::unique_ptr<Link> link;
};

Sent against_daemon(int status) {
  Sent s;
  s.server = std::make_unique<httpc::testing::FakeServer>([status](const httpc::testing::Recorded&) {
    return status == 200 ? json_answer(200, "{}") : json_answer(status, testing::error_body("not_found", "gone"));
  });
  s.link = std::make_unique<Link>(s.server->url(""));
  return s;
}

TEST(InterrogativeAnswers, CancellingAMainAgentFormOrPlanReleasesTheTurn) {
  struct Row {
    const char* name;
    PendingInterrogative record;
    bool released;
  };
  const std::vector<Row> rows = {
      {"the main agent's question form", ask_form(), true},
      {"the main agent's plan", pending(core::InterrogativeType::plan_handoff), true},
      {"a sub-agent's plan", pending(core::InterrogativeType::plan_handoff, "reviewer"), false},
      {"a confirmation", pending(core::InterrogativeType::confirmation), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Sent s = against_daemon(200);
    AppState& state = s.link->state;
    apply_prompt_accepted_at(state, "p", testing::prompt(testing::kP1), {}, s.link->clock.now, s.link->clock.utc_now);
    state.show_or_queue_interrogative(r.record);
    const ExternalEventOutcome out = submit_pending_interrogative(state, s.link->tasks(), R{R::Cancel{}}, s.link->clock.now);
    EXPECT_EQ(out, (ExternalEventOutcome{true, false, true}));
    EXPECT_FALSE(state.interrogative_takeover);
    EXPECT_EQ(!state.current_prompt_id.has_value(), r.released);
    auto event = s.link->next_event();
    ASSERT_TRUE(event);
    const auto& responded = std::get<TuiExternalEvent::InterrogativeResponded>(event->v);
    EXPECT_EQ(responded.flags, (AnswerFlags{false, false, true, r.released}));
    EXPECT_EQ(responded.label, "Cancel");
  }
}

TEST(InterrogativeAnswers, TheOutcomeOfASuccessfulAnswer) {
  struct Row {
    const char* name;
    bool still_open, optimistic;
    bool flash;
  };
  const std::vector<Row> rows = {
      {"the takeover waited for it", true, false, true},
      {"the daemon withdrew it first", false, false, false},
      {"it was closed at once", false, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Sent s = against_daemon(200);
    AppState& state = s.link->state;
    state.prompt_input.replace_with("draft");
    state.show_or_queue_interrogative(pending(core::InterrogativeType::confirmation));
    if (!r.still_open) state.clear_interrogative_takeover(testing::question(testing::kQ1));
    state.status_flash.reset();
    s.link->handle(TuiExternalEvent{TuiExternalEvent::InterrogativeResponded{
        testing::question(testing::kQ1), "Confirm", std::nullopt, AnswerFlags{false, true, r.optimistic, false}}});
    EXPECT_FALSE(state.interrogative_takeover);
    EXPECT_EQ(state.prompt_input.text(), "draft");
    EXPECT_EQ(state.status_flash.has_value(), r.flash);
    if (r.flash) {
      EXPECT_EQ(state.status_flash->text, "Response sent");
      EXPECT_EQ(state.status_flash->level, FlashLevel::success);
    }
    EXPECT_FALSE(state.error_dialog);
  }
}

// A question form stops its turn's timer; the answer that the daemon took lets it run again
// when the answer asks to resume.
TEST(InterrogativeAnswers, AnAnswerRestartsTheTimerTheQuestionStopped) {
  struct Row {
    const char* name;
    bool resume_flag;
    bool running;
  };
  const std::vector<Row> rows = {
      {"the answer asks to resume", true, true},
      {"an answer that does not resume", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Sent s = against_daemon(200);
    AppState& state = s.link->state;
    const core::PromptId prompt = testing::prompt(testing::kP1);
    apply_prompt_accepted_at(state, "p", prompt, {}, s.link->clock.now, s.link->clock.utc_now);
    start_agent_turn_timer(state, prompt, s.link->clock.now);
    s.link->handle(testing::daemon_event(
        R"({"type":"ask_user_question","prompt_id":"$P","interrogative_id":"$Q","payload":{"questions":[]}})"));
    ASSERT_TRUE(state.turn_timers.at(prompt).ended_at) << "the question stops the clock";
    ASSERT_EQ(state.turn_paused_by_interrogative, testing::question(testing::kQ1));
    s.link->advance(std::chrono::seconds(5));
    s.link->handle(TuiExternalEvent{TuiExternalEvent::InterrogativeResponded{
        testing::question(testing::kQ1), "Answer question", std::nullopt, AnswerFlags{false, r.resume_flag, false, false}}});
    EXPECT_FALSE(state.interrogative_takeover);
    EXPECT_EQ(!state.turn_timers.at(prompt).ended_at.has_value(), r.running);
    if (r.running) {
      EXPECT_EQ(state.turn_timers.at(prompt).started_at, s.link->clock.now);
    }
  }
}

// A late answer to an optimistically closed question says nothing while another question
// holds the turn.
TEST(InterrogativeAnswers, ALateAnswerIsQuietWhileAnotherQuestionHoldsTheTurn) {
  Sent s = against_daemon(200);
  AppState& state = s.link->state;
  apply_prompt_accepted_at(state, "p", testing::prompt(testing::kP1), {}, s.link->clock.now, s.link->clock.utc_now);
  state.turn_paused_by_interrogative = testing::question(testing::kQ2);
  state.status_flash.reset();
  s.link->handle(TuiExternalEvent{TuiExternalEvent::InterrogativeResponded{
      testing::question(testing::kQ1), "Allow once", std::nullopt, AnswerFlags{false, true, true, false}}});
  EXPECT_FALSE(state.status_flash);
}

TEST(InterrogativeAnswers, AFailureAfterAWaitingAnswerFreesTheLatch) {
  Sent s = against_daemon(404);
  AppState& state = s.link->state;
  state.show_or_queue_interrogative(pending(core::InterrogativeType::confirmation));
  EXPECT_EQ(submit_pending_interrogative(state, s.link->tasks(), R{R::ConfirmationAnswer{true}}, s.link->clock.now),
            (ExternalEventOutcome{true, false, false}))
      << "Yes waits for a frame that showed the whole question";
  EXPECT_EQ(state.status_flash->text, kScrollBeforeYes);
  EXPECT_FALSE(state.interrogative_response_pending);
  TakeoverDrawReport seen{testing::question(testing::kQ1)};
  seen.question_end_visible = true;
  state.interrogative_takeover->apply_draw_report(seen);
  submit_pending_interrogative(state, s.link->tasks(), R{R::ConfirmationAnswer{true}}, s.link->clock.now);
  EXPECT_TRUE(state.interrogative_takeover) << "a confirmation waits for the daemon";
  EXPECT_EQ(state.interrogative_response_pending, testing::question(testing::kQ1));
  EXPECT_EQ(submit_pending_interrogative(state, s.link->tasks(), R{R::ConfirmationAnswer{true}}, s.link->clock.now),
            ExternalEventOutcome{}) << "the latch holds a second answer";
  s.link->handle_next("InterrogativeResponded");
  EXPECT_FALSE(state.interrogative_response_pending);
  EXPECT_FALSE(state.state_refresh_wanted) << "nothing was closed early, so nothing to poll for";
  ASSERT_TRUE(state.error_dialog);
  EXPECT_EQ(state.error_dialog->message, "Confirm did not reach the daemon cleanly.");
  EXPECT_EQ(state.error_dialog->details[2].second, "false");
  EXPECT_EQ(s.server->requests().size(), 1u);
}


PendingInterrogative with_event(core::InterrogativeType type, std::string_view kind, std::string_view extra) {
  const std::string json = fmt::format(
      R"({{"type":"interrogative","prompt_id":"{}","interrogative_id":"{}","question":"Go on?",)"
      R"("interrogative_type":"{}"{}}})",
      testing::kP1, testing::kQ1, kind, extra);
  PendingInterrogative p = pending(type);
  p.event = std::make_shared<const core::DaemonEvent>(rl::from_json<core::DaemonEvent>(json));
  return p;
}

// The copy key copies the plan; the plan text and the goal summary take the page keys, the
// wheel and the scrollbar drag, the plan only while it is shown.
TEST(InterrogativeAnswers, PlanCopyAndDocumentScrolls) {
  using T = core::InterrogativeType;
  AppState state = new_demo(rt::Instant{});
  state.show_or_queue_interrogative(with_event(
      T::plan_handoff, "plan_handoff",
      R"(,"plan_handoff":{"plan_path":"/p","display_path":"p","plan_text":"# Plan\nGo","target_facet":"code",)"
      R"("title":"t","action_labels":{"implement_new_context":"a","implement_current_context":"b","cancel":"c",)"
      R"("refuse":"d"}})"));
  EXPECT_EQ(interrogative_copy_target(state), (InterrogativeCopyTarget{"# Plan\nGo", "Copy plan"}));
  TakeoverDrawReport report{testing::question(testing::kQ1)};
  report.plan = ScrollTriple{0, 30, 10};
  state.interrogative_takeover->apply_draw_report(report);
  EXPECT_TRUE(page_interrogative_context(state, false));
  EXPECT_EQ(state.interrogative_takeover->plan_scroll().offset, 9u);
  EXPECT_TRUE(scroll_interrogative_context_line(state, true));
  EXPECT_EQ(state.interrogative_takeover->plan_scroll().offset, 8u);
  EXPECT_TRUE(drag_interrogative_context_scrollbar(state, 100));
  EXPECT_EQ(state.interrogative_takeover->plan_scroll().offset, 20u);
  EXPECT_TRUE(toggle_interrogative_context(state));
  EXPECT_FALSE(interrogative_context_scroll(state)) << "a hidden plan scrolls nothing";
  EXPECT_FALSE(page_interrogative_context(state, false));

  AppState goal = new_demo(rt::Instant{});
  goal.show_or_queue_interrogative(with_event(
      T::goal_proposal, "goal_proposal",
      R"(,"goal_proposal":{"proposed_summary":"s","title":"","action_labels":{"accept":"a","reject":"r"}})"));
  EXPECT_FALSE(interrogative_copy_target(goal));
  report.plan = {};
  report.goal = ScrollTriple{0, 12, 7};
  goal.interrogative_takeover->apply_draw_report(report);
  EXPECT_TRUE(page_interrogative_context(goal, false));
  EXPECT_EQ(goal.interrogative_takeover->goal_scroll().offset, 5u) << "clamped to content - viewport";
  EXPECT_FALSE(page_interrogative_context(goal, false));
}

}  // namespace
}  // namespace ow::cli::tui
