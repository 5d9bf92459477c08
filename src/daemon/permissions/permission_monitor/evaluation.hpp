// A tool call judged by the tool rules over its subjects (shell commands, path spellings or the
// input itself) and by the filesystem rules over the paths it touches, combined into one
// verdict with what the developer or the classifier is shown.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "daemon/permissions/permission_monitor/monitor_types.hpp"

namespace ow::daemon::permissions {

struct ShellCommandRequirements;
// `shell` when the caller parsed the call's commands already.
std::vector<MonitorSubject> monitor_subjects(const MonitorToolCall& call, std::optional<std::string_view> working_directory,
                                             const config::Environment& env,
                                             const std::vector<ShellCommandRequirements>* shell = nullptr);
// A shell subject: its executable and second token; other subjects: the first string member
// among path, command, url, model.
std::optional<std::string> subject_display_text(const MonitorSubject& subject, bool shell);

MonitorEvaluation evaluate_tool_call(const MonitorContext& context, const MonitorToolCall& call);

bool evaluator_has_policy(const PermissionEvaluator& evaluator);
bool all_approval_groups_approved(const MonitorContext& context, const MonitorToolCall& call,
                                  const MonitorEvaluation& evaluation);
bool has_explicit_tool_allow(const MonitorToolCall& call, const PermissionEvaluator& evaluator,
                             std::string_view working_directory);

}  // namespace ow::daemon::permissions
