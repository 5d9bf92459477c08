// The goal tools' shared checks (summaries, terminal reasons, the complete/block transition
// against each lifecycle, the resume refusals) and the read_goal layout.
#include "daemon/tools/goal/goal_common.hpp"

#include <gtest/gtest.h>

#include "daemon/tools/goal/goal_tools.hpp"
#include <boost/json.hpp>

#include "core/tool/tool_context.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::tools::goal {
namespace {

using core::GoalLifecycleKnown;

std::string text_of(const core::ToolOutput& out) {
  const auto* text = std::get_if<std::string>(&out.content.value);
  return text ? *text : std::string();
}

core::CurrentGoal goal_in(core::GoalLifecycle lifecycle) {
  core::CurrentGoal g;
  g.id = core::GoalId("g1");
  g.lifecycle = std::move(lifecycle);
  g.summary = "Ship it";
  g.file = core::GoalFileReference{"goal-001.md", "s1/goal-001.md"};
  g.created_at = base::Timestamp{1767225600, 0};
  g.updated_at = base::Timestamp{1767225601, 500000000};
  g.activated_at = g.created_at;
  return g;
}

TEST(GoalChecks, Summaries) {
  struct Row {
    std::string name;
    std::string summary;
    std::string accepted;   // the returned text, empty when refused
    std::string refusal;
  };
  const std::string at_limit(3000, 'a');
  const std::vector<Row> rows = {
      {"exactly the limit", at_limit, at_limit, ""},
      {"over the limit although trimming would fit", std::string(3000, 'a') + " ", "",
       "goal summary must be at most 3000 characters"},
      {"only blanks", " \t\n ", "", "goal summary must not be empty"},
      {"trimmed, inner break and tab kept", "  one\n\ttwo  ", "one\n\ttwo", ""},
      {"escape", "a\x1b[0m", "", "goal summary must not contain control characters"},
      {"delete", "a\x7f", "", "goal summary must not contain control characters"},
      {"next line", "a\xc2\x85", "", "goal summary must not contain control characters"},
      {"non-ascii letters pass", "caf\xc3\xa9", "caf\xc3\xa9", ""},
  };
  for (const Row& row : rows) {
    auto out = validate_goal_summary("", "propose_goal", row.summary);
    if (row.refusal.empty()) {
      ASSERT_TRUE(out) << row.name << ": " << text_of(out.error());
      EXPECT_EQ(*out, row.accepted) << row.name;
    } else {
      ASSERT_FALSE(out) << row.name;
      EXPECT_TRUE(out.error().is_error) << row.name;
      EXPECT_NE(text_of(out.error()).find(row.refusal), std::string::npos) << row.name << ": " << text_of(out.error());
    }
  }
}

TEST(GoalChecks, TerminalReasons) {
  const auto kind = core::make_terminal_reason_kind(core::TerminalReasonKindKnown::completed);
  auto ok = validate_terminal_reason("", "complete_goal", " All criteria met\nreally ", kind);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->detail, "All criteria met\nreally");
  EXPECT_EQ(ok->kind, kind);
  EXPECT_EQ(validate_terminal_reason("", "complete_goal", std::string(10000, 'x'), kind).has_value(), true);
  auto blank = validate_terminal_reason("", "complete_goal", "   ", kind);
  ASSERT_FALSE(blank);
  EXPECT_NE(text_of(blank.error()).find("terminal_reason must not be empty"), std::string::npos);
  auto control = validate_terminal_reason("", "complete_goal", "a\x1b", kind);
  ASSERT_FALSE(control);
  EXPECT_NE(text_of(control.error()).find("terminal_reason must not contain control characters"), std::string::npos);
}

TEST(GoalChecks, TransitionByLifecycle) {
  struct Row {
    std::optional<core::GoalLifecycle> current;
    GoalLifecycleKnown target;
    std::string refusal;   // empty: the transition applies
    bool invalid_input;
  };
  const std::string paused = "paused goals cannot be completed or blocked; resume the goal first";
  const std::vector<Row> rows = {
      {std::nullopt, GoalLifecycleKnown::complete, "no active goal to transition", false},
      {GoalLifecycleKnown::paused, GoalLifecycleKnown::complete, paused, true},
      {GoalLifecycleKnown::paused, GoalLifecycleKnown::blocked, paused, true},
      {GoalLifecycleKnown::blocked, GoalLifecycleKnown::blocked, "goal is already blocked", true},
      {GoalLifecycleKnown::blocked, GoalLifecycleKnown::complete, "goal is already blocked", true},
      {GoalLifecycleKnown::complete, GoalLifecycleKnown::blocked, "goal is already complete", true},
      {GoalLifecycleKnown::active, GoalLifecycleKnown::complete, "", false},
      {GoalLifecycleKnown::active, GoalLifecycleKnown::blocked, "", false},
      {core::GoalLifecycle::unknown("dormant"), GoalLifecycleKnown::blocked, "", false},
  };
  const core::TerminalReason reason{core::make_terminal_reason_kind(core::TerminalReasonKindKnown::blocked), "why"};
  for (const Row& row : rows) {
    std::optional<core::CurrentGoal> goal;
    if (row.current) goal = goal_in(*row.current);
    const std::string label = row.current ? std::string(core::as_str(*row.current)) : "none";
    auto out = apply_goal_transition(goal, "", "block_goal", row.target, reason);
    if (row.refusal.empty()) {
      ASSERT_TRUE(out) << label;
      EXPECT_EQ(out->lifecycle, core::make_goal_lifecycle(row.target)) << label;
      EXPECT_EQ(out->terminal_reason, reason) << label;
      if (row.target == GoalLifecycleKnown::blocked) EXPECT_TRUE(out->blocked_at) << label;
      else EXPECT_TRUE(out->completed_at) << label;
    } else {
      ASSERT_FALSE(out) << label;
      const std::string text = text_of(out.error());
      if (row.invalid_input) {
        EXPECT_TRUE(out.error().is_invalid_input_rejection_with_display("", "block_goal")) << label << ": " << text;
        EXPECT_NE(text.find(row.refusal), std::string::npos) << label << ": " << text;
      } else {
        EXPECT_EQ(text, row.refusal);
      }
    }
  }
}

TEST(GoalChecks, ResumeRefusalsAndFailures) {
  EXPECT_TRUE(resume_rejection_text(GoalLifecycleKnown::active).starts_with("The goal is already active"));
  EXPECT_TRUE(resume_rejection_text(GoalLifecycleKnown::paused).starts_with("The goal is paused"));
  EXPECT_TRUE(resume_rejection_text(GoalLifecycleKnown::blocked).starts_with("The goal state changed"));
  EXPECT_EQ(resume_rejection_text(GoalLifecycleKnown::complete),
            resume_rejection_text(core::GoalLifecycle::unknown("dormant")));
  using E = goal_service::GoalServiceError;
  EXPECT_EQ(text_of(persistence_output(E::history_append("disk full"))), "failed to persist goal change: disk full");
  EXPECT_EQ(text_of(persistence_output(E::lock_poisoned("goal_commit"))), "goal state unavailable: goal_commit lock poisoned");
  EXPECT_EQ(text_of(persistence_output(E::invalid_payload("bad"))), "invalid goal update: bad");
  EXPECT_EQ(text_of(persistence_output(E::dispatch())), "failed to publish goal update");
  EXPECT_EQ(text_of(persistence_output(E::durable_state_inconsistent())),
            "session durable state is inconsistent; restart the daemon");
  EXPECT_NE(text_of(unavailable_error("goal proposal received an invalid response"))
                .find("operation not available in this context: goal proposal received an invalid response"),
            std::string::npos);
}

TEST(ReadGoalLayout, FullText) {
  core::CurrentGoal g = goal_in(GoalLifecycleKnown::complete);
  g.continuation_count = 7;
  g.agent_resume_count = 1;
  g.completed_at = base::Timestamp{1767225602, 0};
  g.terminal_reason = core::TerminalReason{core::make_terminal_reason_kind(core::TerminalReasonKindKnown::completed),
                                           "done"};
  EXPECT_EQ(render_goal(g, 50, 3, "# Ship it\n"),
            "Completed goal\n\n"
            "Summary: Ship it\n"
            "Lifecycle: Complete\n"
            "File: s1/goal-001.md\n"
            "Continuation count: 7\n"
            "Continuation fuel: 43 remaining of 50\n"
            "Agent resumes: 1 used of 3. An agent resume of a blocked goal spends one goal continuation and does not "
            "reset the continuation budget.\n"
            "Created at: 2026-01-01 00:00:00 UTC\n"
            "Updated at: 2026-01-01 00:00:01.500 UTC\n"
            "Activated at: 2026-01-01 00:00:00 UTC\n"
            "Completed at: 2026-01-01 00:00:02 UTC\n"
            "Blocked at: none\n"
            "Terminal reason: Completed: done\n"
            "Last reiterated at: none\n\n"
            "Content:\n# Ship it\n");
}

TEST(ReadGoalLayout, LimitsAndUnknownValues) {
  core::CurrentGoal g = goal_in(core::GoalLifecycle::unknown("dor\"mant"));
  g.continuation_count = 60;
  g.agent_resume_count = 2;
  const std::string text = render_goal(g, 50, 0, "x");
  EXPECT_TRUE(text.starts_with("Goal (unknown lifecycle)\n")) << text;
  EXPECT_NE(text.find("Lifecycle: Unknown(\"dor\\\"mant\")\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Continuation fuel: 0 remaining of 50\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Agent resumes: disabled (agents cannot resume a blocked goal; the operator resumes with "
                      "`/goal resume`)\n"),
            std::string::npos)
      << text;
}

// The refusal comes before the input is read, so even a malformed call gets it.
TEST(ResumeGoal, ASubAgentIsRefusedWhateverItsInput) {
  rt::TestRuntime runtime;
  const ResumeGoalTool tool{std::weak_ptr<state::AppState>()};
  core::ToolContext context{"/tmp", {}, nullptr, "session", "agent"};
  context.is_subagent = true;
  for (const char* input : {"{}", R"({"unexpected":1})", "[]"}) {
    const core::ToolOutput out = runtime.block_on(tool.execute(boost::json::parse(input), context));
    EXPECT_TRUE(out.is_error) << input;
    EXPECT_EQ(text_of(out),
              "resume_goal is parent-session-only: subagents cannot resume the session goal. Report blocking status to "
              "the parent instead.")
        << input;
  }
}

}  // namespace
}  // namespace ow::daemon::tools::goal
