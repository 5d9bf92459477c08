// file_edit_search_replace: changes an existing file by exact text. The search text must
// match once unless the model asks for every match or the Nth; an ambiguous or missing match
// is refused with texts that show where the anchor is (or nearly is). A success answers with
// a summary and a numbered excerpt of what changed, and a diff preview for the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/record/decl.hpp"
#include "core/tool/tool.hpp"

namespace ow::daemon::tools {

struct FileEditInput {
  std::string path;
  std::string old_string;
  std::string new_string;
  std::optional<bool> replace_all;
  std::optional<std::uint64_t> occurrence;
  friend bool operator==(const FileEditInput&, const FileEditInput&) = default;
};
OW_RL_DECLARE(FileEditInput);

// Files above this size are refused before anything is read.
inline constexpr std::uint64_t kEditSizeLimit = 268435456;

struct ReplaceMode {
  enum class Kind { unique, all, nth };
  Kind kind = Kind::unique;
  std::uint64_t nth = 0;   // for Kind::nth, from 1
};

struct EditRequest {
  ReplaceMode mode;
  std::filesystem::path project_dir;
  std::string tool_name_prefix;
  std::string path;
  std::string old_string;
  std::string new_string;
  std::shared_ptr<core::FileAccess> file_access;
  std::shared_ptr<core::WriteTargetSink> write_target;
  bool had_legacy_edits = false;
  // Runs between reading the file and writing it back (tests swap the file there).
  std::function<void()> between_read_and_write;
};

core::ToolOutput apply_search_replace(const EditRequest& request);

// The report after a change: the summary, then numbered rows around each changed region
// ("+" for new lines, "-     | " for removed ones), at most 16 regions.
std::string render_edit_excerpt(std::string_view old_content, std::string_view new_content,
                                std::string_view old_string, std::string_view summary,
                                std::string_view unchanged_summary);

// None for equal contents, above 32768 bytes or 800 lines, or when no line was collected.
std::optional<core::DiffPreviewContent> build_diff_preview(std::string_view path, std::string_view old_content,
                                                           std::string_view new_content, std::string_view summary);

class FileEditSearchReplaceTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
};

}  // namespace ow::daemon::tools
