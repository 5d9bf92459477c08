// What the developer and the classifier are shown besides the call: the grant that approving
// it would add (the candidate rule), the session's goal and user messages, and why a shell
// command could not be analysed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/goal/goal.hpp"
#include "core/message/message.hpp"
#include "daemon/permissions/permission_monitor/monitor_types.hpp"

namespace ow::daemon::permissions {

std::vector<core::Message> filter_history_for_classifier(const std::vector<core::Message>& conversation);
std::optional<std::string> active_goal_text_for_classifier(const std::optional<core::CurrentGoal>& goal);
std::optional<OpaqueShellReason> opaque_shell_reason_for_tool_input(std::string_view tool,
                                                                    const boost::json::value& input);

// The permission rule name: the shell family as shell_exec, the read and edit groups as
// file_read and file_edit.
std::string_view permission_rule_name(std::string_view tool);
// "filesystem_read", "filesystem_write", "filesystem_read_write", "filesystem_chdir" or none.
std::optional<std::string_view> filesystem_permission_kind(std::string_view rule_name);

// The pattern a grant for this path would use: relative to the home directory where it can be.
std::string proposed_path_pattern(std::string_view path, const config::Environment& env);

std::optional<core::PermissionCandidateRuleContext> permission_candidate_rule_context_for_tool(
    std::string_view tool, std::optional<std::string_view> subject, const config::Environment& env = process_environment());
core::PermissionCandidateRuleContext permission_candidate_rule_context_for_path(
    std::string_view kind_or_tool, const EvaluatorPath& path, std::optional<std::string_view> working_directory,
    const config::Environment& env = process_environment());

// The path made absolute against the working directory and normalised lexically; as given
// when that is not possible.
std::string resolved_request_path(const EvaluatorPath& path, std::optional<std::string_view> working_directory,
                                  const config::Environment& env);

struct WritePathResolution {
  std::string requested;
  std::string resolved;
  bool denied_by_rule = false;
  PermissionVerdict verdict = PermissionVerdict::Ask;
  friend bool operator==(const WritePathResolution&, const WritePathResolution&) = default;
};

std::vector<WritePathResolution> resolve_filesystem_write_paths(const FilesystemEvaluator& evaluator,
                                                                const std::vector<std::string>& paths,
                                                                std::optional<std::string_view> working_directory);

}  // namespace ow::daemon::permissions
