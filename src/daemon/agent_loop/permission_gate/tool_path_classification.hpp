// What the permission rules look at for one tool call, prepared before they judge it: the
// effective input the call is judged and run with, the path spellings the rules match, the
// decision for a change of working directory, and the refusal text for an external path a tool
// does not support. Lexical work only, except where a function says it touches the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "core/error/tool_error.hpp"
#include "daemon/allowed_paths/allowed_paths.hpp"
#include "daemon/permissions/permission_monitor/monitor_types.hpp"

namespace ow::daemon::agent_loop::permission_gate {

// Which paths of a call the session may use already, as the gate hands it to the monitor.
struct FilesystemDecisionOutcome {
  struct NotApplicable {
    friend bool operator==(const NotApplicable&, const NotApplicable&) = default;
  };
  // No grants: nothing to approve. Grants: what the developer must approve before the call runs.
  struct Decided {
    std::optional<allowed_paths::AllowedPathGrantSet> grants;
  };
  struct Refused {
    core::ToolError error;
  };
  std::variant<NotApplicable, Decided, Refused> v;

  static FilesystemDecisionOutcome not_applicable() { return {NotApplicable{}}; }
  static FilesystemDecisionOutcome decided(std::optional<allowed_paths::AllowedPathGrantSet> grants) {
    return {Decided{std::move(grants)}};
  }
  static FilesystemDecisionOutcome refused(core::ToolError error) { return {Refused{std::move(error)}}; }
};

// Null or "null" members dropped; for glob and grep a stringified path array made an array and
// a missing, blank or dots-only path made ".".
boost::json::value effective_input_for_tool(std::string_view tool, const boost::json::value& input);

// `path` as the rules see it against the project and the current directory: a home-expanded
// text keeps the raw one beside it; an absolute path inside the project is also matched by its
// project-relative form; a relative one by its absolute form joined onto the current directory.
// Paths are normalised lexically before they are compared with the project.
permissions::EvaluatorPath evaluator_path_for_text(std::string_view text, const std::filesystem::path& project_dir,
                                                   const std::filesystem::path& current_dir);

// The paths path rules are matched against, from the effective input. Lexical.
std::vector<permissions::EvaluatorPath> evaluator_paths_for_tool(std::string_view tool,
                                                                 const boost::json::value& effective_input,
                                                                 const std::filesystem::path& project_dir,
                                                                 const std::filesystem::path& current_dir);

// The same followed, for the tools that open a path's target, by that target as the file system
// resolves it (links followed, a case-folded name matched), which only ever makes a verdict
// stricter. Touches the disk: run it on the blocking pool.
std::vector<permissions::EvaluatorPath> evaluator_paths_with_resolved_targets(std::string_view tool,
                                                                              const boost::json::value& effective_input,
                                                                              const std::filesystem::path& project_dir,
                                                                              const std::filesystem::path& current_dir);

// The canonical project root; lexically normalised when it cannot be canonicalised. Touches the disk.
std::filesystem::path comparable_project_root(const std::filesystem::path& project_dir);

// The directory under `key` resolved against `base_dir`: not applicable without a string there;
// refused with "cannot resolve directory: {}" when it does not resolve; inside the project no
// grant; outside it one directory grant for it, whatever the session holds already. Touches the disk.
FilesystemDecisionOutcome classify_chdir_request(const std::filesystem::path& project_dir,
                                                 const boost::json::value& input, std::string_view key,
                                                 const std::filesystem::path& base_dir);

struct UnsupportedExternalPath {
  enum class Kind : std::uint8_t { ReferencedNotAllowed = 0, IncludedOutsideProject = 1, Unsupported = 2 };
  Kind kind = Kind::Unsupported;
  std::string path;   // not for IncludedOutsideProject
  friend bool operator==(const UnsupportedExternalPath&, const UnsupportedExternalPath&) = default;
};

std::string unsupported_external_path_error_text(std::string_view tool_name_prefix, std::string_view tool,
                                                 const UnsupportedExternalPath& kind);

}  // namespace ow::daemon::agent_loop::permission_gate
