// Which grants a file tool call needs, judged from its input alone before it runs: every path is
// resolved as the call would resolve it (links followed, fold matching applied), and each one
// outside the project and the grants already held becomes a needed grant. Runs on the blocking
// pool; reads no file's content and touches no shared state.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/error/tool_error.hpp"
#include "daemon/allowed_paths/allowed_paths.hpp"

namespace ow::daemon::allowed_paths {

// Nothing (not applicable: the input names nothing to classify), a resolution failure, or the
// decision.
using FileRequestOutcome = std::optional<std::expected<FilesystemAccessDecision, core::ToolError>>;

struct FileRequestScope {
  std::filesystem::path project_root;
  std::filesystem::path working_directory;
  AllowedPathGrantSet held;   // grants the caller already holds for this call
};

// `path`: read for file_read and file_read_hashline, read-write for the edit tools.
FileRequestOutcome classify_file_read_request(const FileRequestScope& scope, const boost::json::value& input);
FileRequestOutcome classify_file_update_request(const FileRequestScope& scope, const boost::json::value& input);
// `path`: write on the resolved target (a missing final name may be an existing fold-equal one).
FileRequestOutcome classify_file_write_request(const FileRequestScope& scope, const boost::json::value& input);
// `path`: read-write on the entry itself, never on a link's target.
FileRequestOutcome classify_file_delete_request(const FileRequestScope& scope, const boost::json::value& input);
// grep and glob: read on each search root (a directory grant for a directory).
FileRequestOutcome classify_read_search_root_request(const FileRequestScope& scope, std::string_view tool_name,
                                                     const boost::json::value& input);

// One path a patch touches, as the patch wrote it (no "~" expansion).
struct PatchTouchedPath {
  std::string path;
  bool is_new = false;   // added file or move destination (write); else updated or deleted (read-write)
};
// The grants a patch needs, from the paths its parse touched in the order of its operations.
std::expected<FilesystemAccessDecision, core::ToolError> classify_patch_touched_paths(
    const FileRequestScope& scope, const std::vector<PatchTouchedPath>& touched);

// How a file tool names its target.
enum class FileTargetKind {
  existing_regular,   // read and edit: links followed, the fold-matched name
  writable,           // write: the file a write lands in
  entry,              // delete: the entry itself (a link is not followed)
  search_root,        // grep and glob: an existing file or directory
};

// The target a file tool call reaches, as this layer resolves it: canonical, after links and
// the fold match, so that rules can be judged on that spelling too (".ENV" reaching ".env").
// A leading "~" is expanded; a relative path is joined onto the working directory.
std::expected<std::filesystem::path, core::ToolError> resolve_file_target(const std::filesystem::path& working_directory,
                                                                          std::string_view path_text,
                                                                          FileTargetKind kind);

}  // namespace ow::daemon::allowed_paths
