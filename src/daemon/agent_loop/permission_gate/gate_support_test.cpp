#include "daemon/agent_loop/permission_gate/gate_support.hpp"

#include <gtest/gtest.h>

#include "core/tool/path_messages.hpp"
#include "daemon/permissions/permission_monitor/monitor.hpp"

namespace ow::daemon::agent_loop::permission_gate {
namespace {

namespace fs = std::filesystem;
using allowed_paths::AllowedPathAccess;
using allowed_paths::AllowedPathEntry;
using allowed_paths::AllowedPathGrantSet;
using allowed_paths::AllowedPathKind;
using D = permissions::DenyReason;

AllowedPathGrantSet grants(std::vector<std::string> paths) {
  std::vector<AllowedPathEntry> entries;
  for (auto& p : paths) entries.push_back(AllowedPathEntry{AllowedPathKind::File, AllowedPathAccess::Write, fs::path(p)});
  return AllowedPathGrantSet::from_entries(std::move(entries));
}

std::string refusal(core::WriteScopeRefusalSource source, bool not_approved, std::string_view subject) {
  return core::format_write_scope_refusal(core::build_write_scope_refusal_report(source, not_approved), subject, "/w/p");
}

TEST(DenyVerdictText, WriteScopeForWriteToolsThatNeedGrants) {
  const allowed_paths::FilesystemAccessDecision outside{grants({"/x/a"})};
  const allowed_paths::FilesystemAccessDecision empty{AllowedPathGrantSet{}};
  const D policy{D::PermissionPolicy{}};
  const D classifier{D::Classifier{core::ClassifierOutcome::deny, "risky"}};
  const D ceiling{D::ConsecutiveDenialCeiling{3, 3, {}}};
  struct Row {
    const char* name;
    std::string tool;
    D reason;
    std::optional<allowed_paths::FilesystemAccessDecision> decision;
    std::optional<std::string> fallback;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"policy", "file_write", policy, outside, std::nullopt, refusal(core::WriteScopeRefusalSource::Policy, false, "/x/a")},
      {"classifier", "patch_edit", classifier, outside, std::nullopt,
       refusal(core::WriteScopeRefusalSource::Classifier, false, "/x/a")},
      {"no subject: the input's path", "file_edit_hashline", classifier, empty, "b.txt",
       refusal(core::WriteScopeRefusalSource::Classifier, false, "b.txt")},
      {"no subject at all", "file_edit_search_replace", policy, empty, std::nullopt,
       refusal(core::WriteScopeRefusalSource::Policy, false, "requested path")},
      {"the ceiling keeps its own text", "file_write", ceiling, outside, std::nullopt,
       "tool 'p_file_write' denied after 3 consecutive classifier denial(s), meeting the ceiling of 3; recent reasons: "
       "none recorded"},
      {"inside the project", "file_write", policy, allowed_paths::FilesystemAccessDecision{}, std::nullopt,
       "tool 'p_file_write' denied by permission policy"},
      {"not a write tool", "file_read", classifier, outside, std::nullopt,
       "tool 'p_file_read' denied by autonomous classifier (explanation: \"risky\")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(deny_verdict_text(row.tool, row.reason, row.decision, "p_", "/w/p", row.fallback), row.text);
  }
}

TEST(DeveloperDenialText, PathsAndWriteTools) {
  struct Row {
    const char* name;
    std::string tool;
    std::optional<AllowedPathGrantSet> paths;
    bool not_approved;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"no paths", "file_read", std::nullopt, false, "tool 'file_read' denied by user"},
      {"one path", "file_read", grants({"/x/a"}), false,
       "tool 'file_read' denied by user; path outside session scope: /x/a (session project root: /w/p)"},
      {"three paths", "grep", grants({"/x/a", "/x/b", "/x/c"}), false,
       "tool 'grep' denied by user; path outside session scope: /x/a (+2 more filesystem paths) (session project root: "
       "/w/p)"},
      {"an empty set", "file_read", AllowedPathGrantSet{}, false,
       "tool 'file_read' denied by user; path outside session scope: requested path (session project root: /w/p)"},
      {"a declined write", "file_write", grants({"/x/a"}), false, refusal(core::WriteScopeRefusalSource::Operator, false, "/x/a")},
      {"an edit without an answer", "file_edit_search_replace", grants({"/x/a"}), true,
       refusal(core::WriteScopeRefusalSource::Operator, true, "/x/a")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(developer_denial_text(row.tool, row.paths, row.not_approved, "/w/p"), row.text);
  }
}

TEST(ClassifierUnsureReportForPrompt, OnlyAfterACachedUnsure) {
  using K = PermissionQuestionKind;
  const auto unsure = permissions::decided_classifier_decision("not sure", core::ClassifierOutcome::unsure,
                                                               core::ClassifierRiskLevel::medium,
                                                               core::ClassifierPermissivenessLevel::unknown);
  const auto allow = permissions::decided_classifier_decision("fine", core::ClassifierOutcome::allow,
                                                              core::ClassifierRiskLevel::low,
                                                              core::ClassifierPermissivenessLevel::high);
  const K undecided{K::Autonomous{EscalationReason::ClassifierUndecided, std::nullopt}};
  const K unreachable{K::Autonomous{EscalationReason::ClassifierUnreachable, std::nullopt}};
  const K plain{K::Standard{std::nullopt}};
  EXPECT_TRUE(classifier_unsure_report_for_prompt(undecided, "shell_exec", unsure));
  EXPECT_TRUE(classifier_unsure_report_for_prompt(plain, "tool_flow", unsure));
  EXPECT_FALSE(classifier_unsure_report_for_prompt(plain, "shell_exec", unsure));
  EXPECT_FALSE(classifier_unsure_report_for_prompt(unreachable, "shell_exec", unsure));
  EXPECT_FALSE(classifier_unsure_report_for_prompt(undecided, "shell_exec", allow));
  EXPECT_FALSE(classifier_unsure_report_for_prompt(undecided, "shell_exec", std::nullopt));
}

}  // namespace
}  // namespace ow::daemon::agent_loop::permission_gate
