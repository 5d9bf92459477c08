// patch_edit: applies a V4A patch (add, delete, update and move any number of files) in one
// call. The whole patch is parsed and vetted before the first write, so a patch that does not
// fit the files changes nothing. Without a session file access every touched path is first
// confined to the project root.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/tool/tool.hpp"
#include "v4a/apply.hpp"

namespace ow::daemon::tools {

inline constexpr std::string_view kEarlierHunksNote = " Earlier patch hunks may already have been applied.";

struct PatchEditRequest {
  std::filesystem::path project_root;        // confinement without a file access
  std::filesystem::path working_directory;   // relative patch paths resolve here
  std::vector<v4a::Hunk> hunks;
  std::shared_ptr<core::FileAccess> file_access;
  // Tests wrap the chosen file system, for example to fail one write.
  std::function<std::unique_ptr<v4a::LocalFileSystem>(std::unique_ptr<v4a::LocalFileSystem>)> wrap_file_system;
};

core::ToolOutput apply_patch_blocking(PatchEditRequest request);

// "Applied patch. Added: [...], Modified: [...], Deleted: [...]", each path quoted.
std::string applied_patch_text(const v4a::AppliedPaths& applied);

class PatchEditTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
};

}  // namespace ow::daemon::tools
