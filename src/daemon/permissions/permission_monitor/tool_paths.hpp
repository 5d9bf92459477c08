// The filesystem side of a tool call: the access each tool needs, the spellings under which a
// path is tried, the requests of file tools and of shell directory changes and redirections,
// and the filesystem verdict over them.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/permissions/permission_monitor/monitor_types.hpp"
#include "daemon/permissions/shell_requirements.hpp"

namespace ow::daemon::permissions {

std::optional<config::FilesystemAccessSet> filesystem_access_for_tool(std::string_view tool,
                                                                      const boost::json::value& input);
bool is_readonly_filesystem_tool(std::string_view tool, const boost::json::value& input);

std::vector<EvaluatorPath> path_spellings(std::string_view path, std::optional<std::string_view> working_directory,
                                          const config::Environment& env = process_environment());

// Each group a list of spelling pairs, repeats dropped; empty groups left out.
std::vector<std::vector<EvaluatorPath>> path_groups(const MonitorToolCall& call,
                                                    std::optional<std::string_view> working_directory,
                                                    const config::Environment& env);

// The directory changes and redirections of each command text of a shell call, parsed once
// for the subjects and the filesystem requests of one evaluation.
struct ShellCommandRequirements {
  std::string command;
  ShellChdirRequirements chdir;
  ShellRedirectRequirements redirects;
};
std::vector<ShellCommandRequirements> shell_command_requirements(const boost::json::value& input,
                                                                 std::optional<std::string_view> working_directory);

struct FilesystemRequests {
  std::vector<FilesystemRequest> requests;
  std::vector<UnresolvedRedirect> unresolved;
};
// `shell` when the caller parsed the call's commands already.
FilesystemRequests filesystem_requests(const MonitorToolCall& call, std::optional<std::string_view> working_directory,
                                       const std::optional<ResolvedRedirectContext>& redirect_context,
                                       const config::Environment& env,
                                       const std::vector<ShellCommandRequirements>* shell = nullptr);

struct FilesystemRequestVerdict {
  PermissionVerdict verdict = PermissionVerdict::Ask;
  std::optional<RuleSource> allow_source;
};
// A resolved-target spelling never allows on its own.
FilesystemRequestVerdict evaluate_filesystem_request(const FilesystemEvaluator& evaluator,
                                                     const config::FilesystemAccessSet& access,
                                                     const std::vector<EvaluatorPath>& paths, bool approved);

std::optional<FilesystemVerdict> filesystem_verdict(const MonitorToolCall& call, const MonitorContext& context,
                                                    const std::set<std::string, std::less<>>& approved_subjects,
                                                    const std::vector<ShellCommandRequirements>* shell = nullptr);

bool read_fast_path_applies(const MonitorToolCall& call, const MonitorContext& context);
std::optional<std::string> plan_directory_for_read(const MonitorToolCall& call, const MonitorContext& context);
// Canonicalises both paths on the file system.
bool target_inside_plan_directory(const MonitorToolCall& call, const MonitorContext& context,
                                  const std::optional<std::string>& plan_directory);
bool any_path_approved(const MonitorToolCall& call, const MonitorContext& context);

// A patch_edit call whose patch names no path: it does not parse (or has no hunks), so its
// paths cannot be judged and the call must never pass as touching nothing.
bool patch_names_no_path(const MonitorToolCall& call);

}  // namespace ow::daemon::permissions
