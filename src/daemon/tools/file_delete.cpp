#include "daemon/tools/file_delete.hpp"

#include <system_error>
#include <utility>

#include <boost/json.hpp>

#include "base/utf8.hpp"
#include "core/path/path_expansion.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/project_fs/project_fs.hpp"
#include "daemon/protections/agent_block_checker.hpp"
#include "daemon/tools/blocking_call.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;
using core::ToolError;

constexpr std::string_view kFileDeleteToolName = "file_delete";

// Without a file-access service: the path resolved here, the removal beneath the canonical
// project directory.
std::expected<void, ToolError> remove_in_project(const FileDeleteRequest& request, const core::RemovalVeto& veto) {
  const fs::path expanded(core::expand_home_prefix(request.path));
  const fs::path target = project_fs::normalize_lexically_under(expanded.is_absolute() ? expanded
                                                                                       : request.working_dir / expanded);
  std::error_code error;
  const fs::path project = fs::canonical(request.project_dir, error);
  if (error) return std::unexpected(ToolError{ToolError::PermissionDenied{}});
  if (!target.has_filename() || !target.has_parent_path() || target.parent_path() == target) {
    return std::unexpected(ToolError{ToolError::InvalidInput{}});
  }
  const fs::path parent = fs::canonical(target.parent_path(), error);
  if (error) return std::unexpected(ToolError{ToolError::PermissionDenied{}});
  if (!project_fs::backend::starts_with_components(parent, project)) {
    return std::unexpected(ToolError{ToolError::PathTraversal{}});
  }
  const fs::path relative = (parent.lexically_relative(project) / target.filename()).lexically_normal();
  return project_fs::remove_entry_no_follow_checked(
      project, base::utf8_lossy(relative.native()),
      [&](const project_fs::backend::RemovalCandidate& candidate) {
        const fs::path entry = (candidate.relative_dir / candidate.entry_name).lexically_normal();
        return veto(core::RemovalEntry{candidate.parent_handle, candidate.entry_name, entry});
      });
}

}  // namespace

core::ToolOutput delete_file_blocking(const FileDeleteRequest& request) {
  const core::RemovalVeto veto = [&](const core::RemovalEntry& entry) {
    return request.agentblock->check_file_delete_entry(entry.entry_name, entry.project_relative_path,
                                                       entry.parent_dir_fd);
  };
  auto removed = request.file_access ? request.file_access->remove_entry_no_follow_checked(request.path, veto)
                                     : remove_in_project(request, veto);
  if (!removed) return core::tool_error(removed.error());
  return core::ToolOutput::success("deleted " + request.path);
}

rt::Task<core::ToolDefinition> FileDeleteTool::definition() const {
  static const boost::json::value schema = boost::json::parse(R"({"type":"object","properties":{)"
      R"("path":{"type":"string","description":"Path to the file or symbolic link to delete. Relative paths resolve against the current working directory; absolute paths inside the project are also accepted."}},)"
      R"("required":["path"]})");
  std::vector<core::ToolInputExample> examples;
  examples.push_back(core::ToolInputExample::create("delete a symbolic link", boost::json::parse(R"({"path":"src/link"})")));
  co_return core::ToolDefinition{
      std::string(kFileDeleteToolName),
      "Delete a file or symbolic link. A symbolic link is removed without following it, so its target is left "
      "unchanged. Directories cannot be deleted.",
      schema, std::nullopt, std::move(examples)};
}

rt::Task<core::ToolOutput> FileDeleteTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string& prefix = context.tool_name_prefix;
  auto parsed = core::parse_tool_input<FileDeleteInput>(prefix, kFileDeleteToolName, input);
  if (!parsed) co_return std::move(parsed.error());
  std::shared_ptr<const core::AgentBlockChecker> checker = context.agentblock;
  if (!checker) checker = protections::LazyAgentBlockChecker::empty();
  FileDeleteRequest request{context.project_root, context.working_dir, std::move(parsed->path), context.file_access,
                            std::move(checker)};
  // Named arguments: gcc 12 double-frees temporaries passed to an awaited call.
  auto work = [request = std::move(request)] { return delete_file_blocking(request); };
  std::string owned_prefix = prefix;
  auto running = run_blocking_tool(std::move(owned_prefix), kFileDeleteToolName, std::move(work));
  co_return co_await std::move(running);
}

}  // namespace ow::daemon::tools
