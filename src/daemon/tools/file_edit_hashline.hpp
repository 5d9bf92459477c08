// file_edit_hashline: applies a batch of anchored edits to one file, all or nothing, and
// answers with an anchored report of what changed so the model can go on editing without a
// re-read. The new text is built in memory and written once through the atomic write path.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "core/tool/tool.hpp"
#include "hashline/batch.hpp"

namespace ow::daemon::tools {

struct FileEditHashlineInput {
  std::string path;
  std::vector<hashline::BatchEdit> edits;
  friend bool operator==(const FileEditHashlineInput&, const FileEditHashlineInput&) = default;
};
OW_RL_DECLARE(FileEditHashlineInput);

// What the blocking edit takes from the call, copied off the calling task.
struct HashlineEditRequest {
  FileEditHashlineInput input;
  std::filesystem::path project_root;
  std::string tool_name_prefix;
  std::shared_ptr<core::FileAccess> file_access;
  std::shared_ptr<core::WriteTargetSink> write_target;
};

core::ToolOutput edit_hashline_blocking(const HashlineEditRequest& request);

class FileEditHashlineTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
};

}  // namespace ow::daemon::tools
