// file_read_hashline: a file with one anchor per line ("{n}#{hash} | {text}"), so the model can
// address lines in file_edit_hashline. Large files come back as an anchored outline; ranges
// are read by offset and limit or between two anchors; images, binary and non-UTF-8 files get
// notices instead of content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/record/decl.hpp"
#include "core/tool/tool.hpp"
#include "hashline/batch.hpp"

namespace ow::daemon::tools {

struct FileReadHashlineInput {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<std::string> mode;
  friend bool operator==(const FileReadHashlineInput&, const FileReadHashlineInput&) = default;
};
OW_RL_DECLARE(FileReadHashlineInput);

inline constexpr std::size_t kHashlineOutlineThreshold = 75000;
inline constexpr std::size_t kHashlineOutputBudget = 75000;
inline constexpr std::size_t kHashlineMaxBytesCap = 32768;

// What the blocking read takes from the call, copied off the calling task.
struct HashlineReadRequest {
  FileReadHashlineInput input;
  std::filesystem::path project_root;
  std::string tool_name_prefix;
  std::shared_ptr<core::FileAccess> file_access;
  std::shared_ptr<core::ReadProvenanceSink> read_provenance;
  core::ImageCapability image_capability = core::ImageCapability::undetermined;
};

core::ToolOutput read_hashline_blocking(const HashlineReadRequest& request);

// "{n}#{hash} | {text}\n" for the lines [first, end).
std::string render_hashline_range(std::span<const hashline::HashedLine> lines, std::size_t first, std::size_t end);

// The content, or its middle-out cut to whole lines under a header naming what is shown.
std::string truncate_whole_lines(std::string_view content, std::size_t budget, std::size_t line_count);

// The text for a failed start or end anchor: the edit tool's texts without an edit index.
std::string anchor_error_text(const hashline::BatchError& error);

class FileReadHashlineTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool is_read_only() const override { return true; }
  bool callable_from_tool_flow() const override { return true; }
};

}  // namespace ow::daemon::tools
