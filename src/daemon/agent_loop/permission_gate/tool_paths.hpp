// Which filesystem paths a tool call would touch, and whether they already lie inside what the
// session may use: the first thing the permission gate asks of every call. The file and search
// tools, pushd and subagent are judged; every other tool is not applicable.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "daemon/agent_loop/permission_gate/tool_path_classification.hpp"
#include "daemon/allowed_paths/file_request_classification.hpp"
#include "daemon/protections/scratch_space.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop::permission_gate {

inline constexpr std::string_view kToolPathsTarget = "ostrawind_daemon::agent_loop::run::tool_paths";

// What one classification is given; copied onto the blocking pool.
struct PathClassificationRequest {
  std::string tool_name;
  boost::json::value input;
  allowed_paths::AllowedPathGrantSet grants;   // the session's set as it was when the call began
  std::filesystem::path project_root;
  std::filesystem::path working_directory;
  std::shared_ptr<const protections::ScratchSpace> scratch;   // none: the session has no scratch area
};

// The classification a tool name selects. Blocking.
FilesystemDecisionOutcome classify_tool_paths(const PathClassificationRequest& request);

// `patch`: invalid input when missing or unparsable; otherwise the grants its touched paths need
// (write for new files and move destinations, read-write for the rest). Blocking.
std::expected<allowed_paths::FilesystemAccessDecision, core::ToolError> classify_patch_edit_request(
    const allowed_paths::FileRequestScope& scope, const boost::json::value& input);

// `path` made absolute against the working directory ("~" expanded) and normalised lexically.
std::optional<std::string> write_check_path(const boost::json::value& input,
                                            const std::filesystem::path& working_directory);

using PathClassification = std::function<FilesystemDecisionOutcome(const PathClassificationRequest&)>;

// The decision, classified on the blocking pool; a failed task is refused with the internal
// error "filesystem classification failed: {}". A file_write whose path the session's write
// overlay covers needs no approval. `classify` replaces classify_tool_paths in tests.
rt::Task<FilesystemDecisionOutcome> filesystem_decision_for_tool(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                 std::string tool_name, boost::json::value input,
                                                                 PathClassification classify = {});

}  // namespace ow::daemon::agent_loop::permission_gate
