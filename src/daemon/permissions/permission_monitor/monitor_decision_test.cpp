#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "daemon/permissions/effective_policy.hpp"
#include "daemon/permissions/permission_monitor/evaluation.hpp"
#include "daemon/permissions/permission_monitor/test_support.hpp"

namespace ow::daemon::permissions::monitor_decision_test {
namespace {

using testing::describe;
using testing::parse_config;

const config::MapEnvironment& env() {
  static const config::MapEnvironment e(std::map<std::string, std::string, std::less<>>{{"HOME", "/w/h"}});
  return e;
}

core::PermissionMonitor standard() { return {core::PermissionMonitor::Standard{}}; }
core::PermissionMonitor bypass() { return {core::PermissionMonitor::Bypass{}}; }
core::PermissionMonitor bypass_plus() { return {core::PermissionMonitor::BypassPlus{}}; }
core::PermissionMonitor autonomous(std::uint32_t max) {
  core::PermissionMonitor::Autonomous a;
  a.max_consecutive_denials = max;
  return {a};
}

CachedClassifierDecision decided(core::ClassifierOutcome outcome) {
  return decided_classifier_decision("because", outcome, core::ClassifierRiskLevel::medium,
                                     core::ClassifierPermissivenessLevel::unknown);
}

struct Case {
  const char* name;
  core::PermissionMonitor mode;
  const char* rules;   // a permission file, attributed to the user's configuration
  const char* tool;
  const char* input;
  std::set<std::string, std::less<>> approved;
  std::optional<CachedClassifierDecision> cached;
  std::uint32_t current_denials = 0;
  const char* expected;
};

constexpr const char* kNone = R"({"version":2})";
constexpr const char* kDenyFileRead = R"({"version":2,"deny":[{"tool":"file_read"}]})";
constexpr const char* kDenyRm = R"({"version":2,"deny":[{"tool":"shell_exec","args":{"executable":"rm"}}]})";
constexpr const char* kAskFileRead = R"({"version":2,"ask":[{"tool":"file_read"}]})";
constexpr const char* kAllowAndAskEcho =
    R"({"version":2,"allow":[{"tool":"shell_exec","args":{"executable":"echo"}}],
        "ask":[{"tool":"shell_exec","args":{"executable":"echo"}}]})";
constexpr const char* kAskAndDenyEcho =
    R"({"version":2,"ask":[{"tool":"shell_exec","args":{"executable":"echo"}}],
        "deny":[{"tool":"shell_exec","args":{"executable":"echo"}}]})";
constexpr const char* kAskUnlessAllowedEcho =
    R"({"version":2,"ask-unless-allowed":[{"tool":"shell_exec","args":{"executable":"echo"}}]})";
constexpr const char* kAllowLsAndProject =
    R"({"version":2,"allow":[{"tool":"shell_exec","args":{"executable":"ls"}}],
        "filesystem":{"allow":[{"path":"/w/p{,/**}","access":["read","write","chdir"]}]}})";
constexpr const char* kAllowEcho = R"({"version":2,"allow":[{"tool":"shell_exec","args":{"executable":"echo"}}]})";
constexpr const char* kReadProject =
    R"({"version":2,"filesystem":{"allow":[{"path":"/w/p{,/**}","access":["read"]}]}})";
constexpr const char* kSplitSpellings =
    R"({"version":2,"allow":[{"tool":"file_read"}],
        "filesystem":{"allow":[{"path":"secret","access":["read"]}],
                      "deny":[{"path":"/w/p/secret","access":["read"]}]}})";
constexpr const char* kAllowRmAskLs =
    R"({"version":2,"ask":[{"tool":"shell_exec","args":{"executable":"ls"}}],
        "deny":[{"tool":"shell_exec","args":{"executable":"rm"}}]})";
constexpr const char* kAllowWriteNoFs = R"({"version":2,"allow":[{"tool":"file_write"},{"tool":"file_read"}]})";

const std::vector<Case>& cases() {
  using O = core::ClassifierOutcome;
  static const std::vector<Case> kCases{
      {"bypass ignores deny rules", bypass(), kDenyFileRead, "file_read", R"({"path":"a"})", {}, {}, 0, "allow Bypass"},
      {"bypass_plus keeps deny rules", bypass_plus(), kDenyRm, "shell_exec", R"({"command":"rm x"})", {}, {}, 0,
       "deny PermissionPolicy"},
      {"bypass_plus allows what an ask rule names", bypass_plus(), kAskFileRead, "file_read", R"({"path":"a"})", {}, {},
       0, "allow Bypass"},
      {"no rules: a path is asked with its spelling", standard(), kNone, "file_read", R"({"path":"a"})", {}, {}, 0,
       "ask StandardPermission(Ask) [a]"},
      {"ask beats allow", standard(), kAllowAndAskEcho, "shell_exec", R"({"command":"echo hi"})", {}, {}, 0,
       "ask StandardPermission(Ask) [echo hi]"},
      {"deny beats ask", standard(), kAskAndDenyEcho, "shell_exec", R"({"command":"echo hi"})", {}, {}, 0,
       "deny PermissionPolicy"},
      // Resolution never yields AskUnlessAllowed: an unlifted ask-unless-allowed rule asks.
      {"ask-unless-allowed without an allow asks", standard(), kAskUnlessAllowedEcho, "shell_exec",
       R"({"command":"echo hi"})", {}, {}, 0, "ask StandardPermission(Ask) [echo hi]"},
      {"the approved subject passes", standard(), kAskUnlessAllowedEcho, "shell_exec", R"({"command":"echo hi"})",
       {"echo hi"}, {}, 0, "allow PendingApproval"},
      {"command substitution asks, with no subject to approve", standard(), kAllowLsAndProject, "shell_exec",
       R"j({"command":"ls $(id)"})j", {}, {}, 0, "ask StandardPermission(Ask)"},
      {"command substitution goes to the classifier", autonomous(3), kAllowLsAndProject, "shell_exec",
       R"j({"command":"ls $(id)"})j", {}, {}, 0, "consult"},
      {"cd into a computed directory is for the developer", standard(), kAllowLsAndProject, "shell_exec",
       R"({"command":"cd \"$(mktemp -d)\" && ls"})", {}, {}, 0, "ask HumanOnly(DynamicChdirTarget)"},
      {"cd then ls: the cd subject is judged by the filesystem", standard(), kAllowLsAndProject, "shell_exec",
       R"({"command":"cd sub && ls"})", {}, {}, 0, "allow ExplicitRule(UserConfig)"},
      {"ceiling 0 never consults", autonomous(0), kNone, "shell_exec", R"({"command":"make"})", {}, {}, 0,
       "ask ConsecutiveDenialCeiling(0)"},
      {"below the ceiling consults", autonomous(3), kNone, "shell_exec", R"({"command":"make"})", {}, {}, 2, "consult"},
      {"at the ceiling asks", autonomous(3), kNone, "shell_exec", R"({"command":"make"})", {}, {}, 3,
       "ask ConsecutiveDenialCeiling(3)"},
      {"a classifier deny of a read escalates", autonomous(3), kNone, "file_read", R"({"path":"a"})", {}, decided(O::deny),
       0, "ask ClassifierFallback(DenyEscalation) [a]"},
      {"a classifier deny of a write denies", autonomous(3), kNone, "file_write", R"({"path":"a"})", {}, decided(O::deny),
       0, "deny Classifier"},
      {"a classifier deny of an explicitly allowed call escalates", autonomous(3), kAllowEcho, "shell_exec",
       R"({"command":"echo hi"})", {}, decided(O::deny), 0, "ask ClassifierFallback(DenyEscalation)"},
      {"classifier unsure asks", autonomous(3), kNone, "file_write", R"({"path":"a"})", {}, decided(O::unsure), 0,
       "ask ClassifierFallback(ModelUnsure) [a]"},
      {"classifier fallback keeps its cause", autonomous(3), kNone, "file_write", R"({"path":"a"})", {},
       CachedClassifierDecision{CachedClassifierDecision::Fallback{ClassifierFallbackCause::ProviderFailed}}, 0,
       "ask ClassifierFallback(ProviderFailed) [a]"},
      {"classifier allow", autonomous(3), kNone, "file_write", R"({"path":"a"})", {}, decided(O::allow), 0,
       "allow CachedClassifierAllow"},
      {"tool_flow unsure is a standard question", autonomous(3), kNone, "tool_flow", R"({"code":"x"})", {},
       decided(O::unsure), 0, "ask StandardPermission(Ask)"},
      {"unsure with every group approved", autonomous(3), kNone, "shell_exec", R"({"command":"make all"})",
       {"make all"}, decided(O::unsure), 0, "allow PendingApproval"},
      {"the read fast path needs no tool rule", standard(), kReadProject, "file_read", R"({"path":"src/a.rs"})", {}, {},
       0, "allow ReadFastPath"},
      {"a deny on one spelling denies", standard(), kSplitSpellings, "file_read", R"({"path":"secret"})", {}, {}, 0,
       "deny PermissionPolicy"},
      {"a redirect without a resolved context is for the developer", standard(), kAllowEcho, "shell_exec",
       R"({"command":"echo x > /etc/x"})", {}, {}, 0, "ask UnresolvedShellRedirect"},
      {"switch_facet is never judged", standard(), kNone, "switch_facet", R"({"facet":"x"})", {}, {}, 0, "allow Builtin"},
      {"a flag removal is judged as the bare tool", standard(), kNone, "flag_important",
       R"({"path":"a","remove":true})", {}, {}, 0, "ask StandardPermission(Ask)"},
      {"Ask and Deny subjects give Deny", standard(), kAllowRmAskLs, "shell_exec", R"({"command":"ls; rm x"})", {}, {}, 0,
       "deny PermissionPolicy"},
      {"a file tool with no filesystem rules asks for the path", standard(), kAllowWriteNoFs, "file_write",
       R"({"path":"/etc/x"})", {}, {}, 0, "ask StandardPermission(Ask) [/etc/x]"},
      {"an approved subject names the approval as source", standard(), kNone, "web_fetch",
       R"({"url":"https://x.dev/a"})", {"https://x.dev/a"}, {}, 0, "allow PendingApproval"},
      {"the approved path spelling passes", standard(), kAllowWriteNoFs, "file_write", R"({"path":"/etc/x"})",
       {"/etc/x"}, {}, 0, "allow ExplicitRule(UserConfig)"},
  };
  return kCases;
}

TEST(PermissionMonitorDecision, Table) {
  for (const auto& c : cases()) {
    auto policy = compile_effective_permission_policy(parse_config(c.rules), env());
    ASSERT_TRUE(policy) << c.name << ": " << policy.error();
    const auto input = boost::json::parse(c.input);
    MonitorContext context{c.cached,  c.mode, policy->permission_evaluator, {}, c.approved, policy->filesystem_evaluator,
                           std::nullopt, "/w/p", std::nullopt};
    context.denial_state.current_denials = c.current_denials;
    const MonitorToolCall call{"t1", c.tool, input, {}};
    EXPECT_EQ(describe(PermissionMonitorRuntime::resolve(context, call)), c.expected) << c.name;
  }
}

TEST(PermissionMonitorDecision, EmptyEvaluatorAllowingByDefaultNeverAllowsByEvaluation) {
  PermissionEvaluator evaluator;
  evaluator.set_default_verdict(PermissionVerdict::Allow);
  const FilesystemEvaluator filesystem;
  const auto input = boost::json::parse(R"({"command":"make"})");
  const MonitorToolCall call{"t1", "shell_exec", input, {}};
  EXPECT_FALSE(has_explicit_tool_allow(call, evaluator, "/w/p"));
  MonitorContext context{std::nullopt, autonomous(3), evaluator, {}, {}, filesystem, std::nullopt, "/w/p", std::nullopt};
  EXPECT_EQ(describe(PermissionMonitorRuntime::resolve(context, call)), "consult");
}

TEST(PermissionMonitorDecision, ConsultCarriesTheCandidateRuleAndSettings) {
  auto policy = compile_effective_permission_policy(parse_config(kNone), env());
  ASSERT_TRUE(policy);
  core::PermissionMonitor::Autonomous settings;
  settings.classifier_rules = "be careful";
  const auto input = boost::json::parse(R"({"command":"git push origin main"})");
  MonitorContext context{std::nullopt, {settings}, policy->permission_evaluator, {}, {}, policy->filesystem_evaluator,
                         std::nullopt, "/w/p", std::nullopt};
  auto r = PermissionMonitorRuntime::resolve(context, MonitorToolCall{"t1", "shell_exec", input, {}});
  const auto* consult = std::get_if<MonitorResolution::ConsultClassifier>(&r.v);
  ASSERT_TRUE(consult);
  EXPECT_EQ(consult->classifier_rules, "be careful");
  EXPECT_EQ(consult->tool_input, input);
  ASSERT_TRUE(consult->candidate_rule);
  EXPECT_EQ(consult->candidate_rule->candidate_rule_raw, "allow tool 'shell_exec' on 'git push'");
  EXPECT_EQ(consult->candidate_rule->floor_context.subject_kind, "shell_structural");
}

// An opaque command has no display text, so the interrogation has no subject: the gate runs it
// once on approval and records nothing that could pass it again.
TEST(PermissionMonitorDecision, OpaqueApprovalHasNoSubjectAndNoCandidate) {
  auto policy = compile_effective_permission_policy(parse_config(kAllowLsAndProject), env());
  ASSERT_TRUE(policy);
  const auto input = boost::json::parse(R"j({"command":"ls $(id)"})j");
  MonitorContext context{std::nullopt, standard(), policy->permission_evaluator, {}, {}, policy->filesystem_evaluator,
                         std::nullopt, "/w/p", std::nullopt};
  auto r = PermissionMonitorRuntime::resolve(context, MonitorToolCall{"t1", "shell_exec", input, {}});
  const auto* ask = std::get_if<MonitorResolution::Interrogate>(&r.v);
  ASSERT_TRUE(ask);
  EXPECT_FALSE(ask->reason.subject());
  EXPECT_FALSE(ask->candidate_rule);
}

// The same parser reads the patch for the tool and for the monitor: a patch it cannot read
// names no path, and that must never pass as a call that touches nothing.
TEST(PermissionMonitorDecision, AnUnreadablePatchIsNeverAllowed) {
  constexpr const char* kAllowPatchInProject =
      R"({"version":2,"allow":[{"tool":"patch_edit"}],
          "filesystem":{"allow":[{"path":"/w/p{,/**}","access":["read","write"]}]}})";
  auto policy = compile_effective_permission_policy(parse_config(kAllowPatchInProject), env());
  ASSERT_TRUE(policy);
  using O = core::ClassifierOutcome;
  struct Row {
    const char* name;
    const char* input;
    core::PermissionMonitor mode;
    std::optional<CachedClassifierDecision> cached;
    const char* expected;
  };
  const char* unparsable = R"({"patch":"--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n"})";
  const std::vector<Row> rows = {
      {"readable patch in the project", R"({"patch":"*** Begin Patch\n*** Add File: a.txt\n+x\n*** End Patch"})",
       standard(), std::nullopt, "allow ExplicitRule(UserConfig)"},
      {"unparsable", unparsable, standard(), std::nullopt, "ask StandardPermission(Ask)"},
      {"no hunks", R"({"patch":"*** Begin Patch\n*** End Patch"})", standard(), std::nullopt,
       "ask StandardPermission(Ask)"},
      {"patch not a string", R"({"patch":7})", standard(), std::nullopt, "ask StandardPermission(Ask)"},
      {"unparsable, autonomous", unparsable, autonomous(3), std::nullopt, "ask HumanOnly()"},
      {"unparsable, classifier allowed before", unparsable, autonomous(3), decided(O::allow), "ask HumanOnly()"},
  };
  for (const Row& row : rows) {
    const auto input = boost::json::parse(row.input);
    MonitorContext context{row.cached, row.mode, policy->permission_evaluator, {}, {}, policy->filesystem_evaluator,
                           std::nullopt, "/w/p", std::nullopt};
    const MonitorToolCall call{"t1", "patch_edit", input, {}};
    EXPECT_EQ(describe(PermissionMonitorRuntime::resolve(context, call)), row.expected) << row.name;
    if (std::string_view(row.name) != "readable patch in the project") {
      EXPECT_NE(evaluate_tool_call(context, call).verdict, PermissionVerdict::Allow) << row.name;
    }
  }
}

TEST(PermissionMonitorDecision, RuleMessagesOnlyForAllowAndDeny) {
  auto policy = compile_effective_permission_policy(
      parse_config(R"({"version":2,
        "allow":[{"tool":"shell_exec","args":{"executable":"echo"},"message":"m1"},
                 {"tool":"shell_exec","args":{"executable":"echo"},"message":"m1"}],
        "deny":[{"tool":"shell_exec","args":{"executable":"rm"},"message":"no rm"}]})"),
      env());
  ASSERT_TRUE(policy);
  auto run = [&](const char* command) {
    const auto input = boost::json::parse(std::string(R"({"command":")") + command + "\"}");
    MonitorContext context{std::nullopt, standard(), policy->permission_evaluator, {}, {}, policy->filesystem_evaluator,
                           std::nullopt, "/w/p", std::nullopt};
    return PermissionMonitorRuntime::resolve(context, MonitorToolCall{"t1", "shell_exec", input, {}});
  };
  auto allowed = run("echo a");
  ASSERT_TRUE(std::holds_alternative<MonitorResolution::Allow>(allowed.v));
  EXPECT_EQ(std::get<MonitorResolution::Allow>(allowed.v).rule_messages, std::vector<std::string>{"m1"});
  auto denied = run("echo a; rm b");
  ASSERT_TRUE(std::holds_alternative<MonitorResolution::Deny>(denied.v));
  EXPECT_EQ(std::get<MonitorResolution::Deny>(denied.v).rule_messages, std::vector<std::string>{"no rm"});
}

}  // namespace
}  // namespace ow::daemon::permissions::monitor_decision_test
