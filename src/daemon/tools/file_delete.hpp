// file_delete: removes one file or one symbolic link (the link itself, never its target);
// directories are refused. The session's `.agentblock` checker sees the entry on the opened
// parent directory just before the unlink and can veto it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/record/decl.hpp"
#include "core/tool/tool.hpp"

namespace ow::daemon::tools {

struct FileDeleteInput {
  std::string path;
  friend bool operator==(const FileDeleteInput&, const FileDeleteInput&) = default;
};
OW_RL_DECLARE(FileDeleteInput);

struct FileDeleteRequest {
  std::filesystem::path project_dir;
  std::filesystem::path working_dir;
  std::string path;
  std::shared_ptr<core::FileAccess> file_access;
  std::shared_ptr<const core::AgentBlockChecker> agentblock;   // never null
};

core::ToolOutput delete_file_blocking(const FileDeleteRequest& request);

class FileDeleteTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
};

}  // namespace ow::daemon::tools
