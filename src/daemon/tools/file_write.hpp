// file_write: writes a whole file from the model's content, creating or replacing it. It
// refuses one typical accident, a large file replaced by a tiny content (a truncated
// generation), and answers with a one-line summary and a preview of the first lines written.
// The write layer makes missing directories and replaces the file atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/record/decl.hpp"
#include "core/tool/tool.hpp"

namespace ow::daemon::tools {

struct FileWriteInput {
  std::string path;
  std::string content;
  friend bool operator==(const FileWriteInput&, const FileWriteInput&) = default;
};
OW_RL_DECLARE(FileWriteInput);

// A replacement shorter than this is refused when ten times its length is still smaller than
// the existing file.
inline constexpr std::uint64_t kClobberGuardBytes = 100;
inline constexpr std::uint64_t kClobberGuardRatio = 10;

// True when `replacement` bytes over an `existing`-byte file look like an accidental clobber.
bool is_accidental_clobber(std::uint64_t replacement, std::uint64_t existing);

// What the blocking write takes from the call, copied off the calling task.
struct FileWriteRequest {
  std::filesystem::path root;   // used only without a file-access service
  std::string path;
  std::string content;
  std::shared_ptr<core::FileAccess> file_access;
  std::shared_ptr<core::WriteTargetSink> write_target;
};

core::ToolOutput write_file_blocking(FileWriteRequest request);

// The first lines of a written content as added lines; none for empty content.
std::optional<core::DiffPreviewContent> build_write_preview(std::string_view path, bool existed,
                                                            std::string_view content, std::string_view summary);

class FileWriteTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
};

}  // namespace ow::daemon::tools
