#include "daemon/agent_loop/permissions/permission_prompts.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ow::daemon::agent_loop {
namespace {

using K = PermissionQuestionKind;

TEST(InterrogativeQuestion, EveryForm) {
  permissions::UnresolvedRedirectReason missing{permissions::UnresolvedRedirectReason::Kind::ReadTargetMissing, "/x"};
  const std::vector<std::pair<K, std::string>> rows{
      {K{K::Standard{}}, "Allow tool 'grep'?"},
      {K{K::Standard{"src/a.rs"}}, "Allow tool 'grep' on 'src/a.rs'?"},
      {K{K::Standard{"a\nb"}}, "Allow tool 'grep' on these paths?"},
      {K{K::HumanOnly{permissions::OpaqueShellReason::ParseFailed, std::nullopt}}, "Allow human-only tool 'grep'?"},
      {K{K::HumanOnly{std::nullopt, "a"}}, "Allow human-only tool 'grep' on 'a'?"},
      {K{K::Autonomous{EscalationReason::ClassifierUndecided, std::nullopt}},
       "Allow autonomous tool 'grep'? (This decision is reaching you because the permission model could not decide.)"},
      {K{K::Autonomous{EscalationReason::ClassifierDenied, "a\nb"}},
       "Allow autonomous tool 'grep' on these paths?\n\nThis decision is reaching you because the permission model "
       "denied this call, so the decision goes to a human."},
      {K{K::Autonomous{EscalationReason::ClassifierNoResponse, "p"}},
       "Allow autonomous tool 'grep' on 'p'? (This decision is reaching you because the permission model could not be "
       "reached or failed to respond.)"},
      {K{K::ClassifierDenialCeiling{3, 4, {}}},
       "The autonomous classifier denied tool 'grep' 4 consecutive time(s), reaching the configured limit of 3.\n\n"
       "Recent reasons:\nNo classifier reasons were recorded.\n\nAllow this tool call anyway?"},
      {K{K::ClassifierDenialCeiling{3, 3, {"one", "two"}}},
       "The autonomous classifier denied tool 'grep' 3 consecutive time(s), reaching the configured limit of 3.\n\n"
       "Recent reasons:\n- one\n- two\n\nAllow this tool call anyway?"},
      {K{K::UnresolvedRedirects{{{"/x", false, missing}}}},
       "Allow tool 'grep' anyway?\n\nA shell redirect target could not be resolved on the filesystem, so its real "
       "destination is unknown:\n- read redirect target '/x' could not be resolved: " +
           missing.description() +
           "\n\nFix the filesystem (or deny) and retry. Unresolvable redirects are never allowed through by rules, "
           "wildcard grants, or cached decisions."},
  };
  for (const auto& [kind, text] : rows) EXPECT_EQ(interrogative_question("grep", kind), text);
}

TEST(InterrogativeQuestion, OpaqueReasonOnlyForHumanOnly) {
  EXPECT_EQ(interrogative_opaque_shell_reason(K{K::HumanOnly{permissions::OpaqueShellReason::ExecBuiltin, std::nullopt}}),
            "shell command uses exec");
  EXPECT_FALSE(interrogative_opaque_shell_reason(K{K::HumanOnly{}}));
  EXPECT_FALSE(interrogative_opaque_shell_reason(K{K::Standard{}}));
}

TEST(SyntheticDenialMessage, EveryReason) {
  using R = PermissionDenialReason;
  const std::vector<std::pair<R, std::string>> rows{
      {R{R::Policy{}}, "tool 'mcp_grep' denied by permission policy"},
      {R{R::Classifier{core::ClassifierOutcome::unsure, std::nullopt}},
       "tool 'mcp_grep' denied by autonomous classifier: Unsure"},
      {R{R::Classifier{core::ClassifierOutcome::deny, "says \"no\"\nreally"}},
       "tool 'mcp_grep' denied by autonomous classifier (explanation: \"says \\\"no\\\"\\nreally\")"},
      {R{R::CeilingReached{3, 3, {}}},
       "tool 'mcp_grep' denied after 3 consecutive classifier denial(s), meeting the ceiling of 3; recent reasons: none "
       "recorded"},
      {R{R::CeilingReached{3, 4, {"a", "b"}}},
       "tool 'mcp_grep' denied after 4 consecutive classifier denial(s), meeting the ceiling of 3; recent reasons: a; b"},
  };
  for (const auto& [reason, text] : rows) EXPECT_EQ(synthetic_denial_message("grep", reason, "mcp_"), text);
}

TEST(ClassifierDenials, KeepsFiveReasonsAndSaturates) {
  ClassifierDenialState state;
  for (int i = 1; i <= 6; ++i) record_classifier_denial(state, "r" + std::to_string(i));
  EXPECT_EQ(state.consecutive, 6u);
  EXPECT_EQ(state.recent_reasons, (std::deque<std::string>{"r2", "r3", "r4", "r5", "r6"}));
  state.consecutive = std::numeric_limits<std::uint32_t>::max();
  record_classifier_denial(state, "more");
  EXPECT_EQ(state.consecutive, std::numeric_limits<std::uint32_t>::max());
  EXPECT_FALSE(tool_success_resets_classifier_denials("subagent"));
  EXPECT_TRUE(tool_success_resets_classifier_denials("grep"));
  reset_classifier_denials(state);
  EXPECT_EQ(state.consecutive, 0u);
  EXPECT_TRUE(state.recent_reasons.empty());
}

TEST(CandidateRule, WhoGetsOneAndWithWhichTargets) {
  const boost::json::value plain = boost::json::object{{"command", "ls"}};
  EXPECT_FALSE(permission_candidate_rule_context_with_project_path("tool_flow", K{K::Standard{}}, plain, "/p"));
  EXPECT_FALSE(permission_candidate_rule_context_with_project_path(
      "shell_exec", K{K::HumanOnly{permissions::OpaqueShellReason::DynamicChdirTarget, std::nullopt}}, plain, "/p"));
  EXPECT_FALSE(permission_candidate_rule_context_with_project_path("grep", K{K::ClassifierDenialCeiling{}}, plain, "/p"));

  auto opaque = permission_candidate_rule_context_with_project_path(
      "shell_exec", K{K::HumanOnly{permissions::OpaqueShellReason::ExecBuiltin, std::nullopt}}, plain, "/p");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->keep_targets.empty());

  auto standard = permission_candidate_rule_context_with_project_path("web_fetch", K{K::Standard{}},
                                                                      boost::json::object{}, "/p");
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->candidate_rule_raw, "allow tool 'web_fetch'");
  EXPECT_EQ(standard->keep_targets.size(), 5u);
  EXPECT_EQ(standard->default_target, core::PersistenceTarget::project_local);
}

// A shell question's subject is the command itself; a path tool's is resolved below the project.
TEST(CandidateRule, TheSubjectIsTheCommandOrTheResolvedPath) {
  const struct {
    const char* tool;
    const char* subject;
    const char* kind;
    const char* rule_subject;
  } rows[] = {
      {"shell_exec", "touch made", "shell_structural", "touch made"},
      {"shell_monitor", "make test", "shell_structural", "make test"},
      {"file_write", "out/a.txt", "path", "/p/out/a.txt"},
  };
  for (const auto& row : rows) {
    auto rule = permission_candidate_rule_context_with_project_path(
        row.tool, K{K::Standard{std::string(row.subject)}}, boost::json::object{{"command", row.subject}}, "/p");
    ASSERT_TRUE(rule) << row.tool;
    EXPECT_EQ(rule->floor_context.subject_kind, row.kind) << row.tool;
    EXPECT_EQ(rule->floor_context.subject, row.rule_subject) << row.tool;
  }
}

TEST(CandidateRule, ProtectionAskNamesItsTarget) {
  auto read = protection_permission_candidate_rule_context("file_read", boost::json::object{{"path", ".env"}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->candidate_rule_raw, "allow tool 'file_read' on '.env'");
  EXPECT_EQ(read->floor_context.subject, ".env");
  auto shell = protection_permission_candidate_rule_context("shell_monitor", boost::json::object{{"command", "cat x"}});
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->candidate_rule_raw, "allow tool 'shell_exec' on 'cat x'");
  EXPECT_EQ(shell->floor_context.subject_kind, "command");
  EXPECT_FALSE(protection_permission_candidate_rule_context("file_write", boost::json::object{{"path", "x"}}));
  EXPECT_FALSE(protection_permission_candidate_rule_context("file_read", boost::json::object{}));
}

}  // namespace
}  // namespace ow::daemon::agent_loop
