// Where a job's output files and a sub-agent's files live, and the pure texts made from job
// output: the completion tail, character-safe cuts, and a sub-agent's recent activity. Nothing
// here locks or keeps state; only read_output_tail touches a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/ids/session_id.hpp"
#include "core/message/message.hpp"
#include "core/tool/job_snapshot.hpp"
#include "core/tool/tool_result.hpp"

namespace ow::daemon::jobs {

inline constexpr std::size_t kOutputTailBytes = 8192;

// "{stem}.stdout" or "{stem}.stderr" in the output directory.
std::filesystem::path output_file_path(const std::filesystem::path& output_dir, std::string_view stem,
                                       core::JobOutputChannel channel);

// Every character outside [A-Za-z0-9-] becomes one "_" (a non-ASCII character too).
std::string sanitize_path_component(std::string_view id);
std::filesystem::path subagent_log_path(const std::filesystem::path& sessions_root, const core::SessionId& session_id,
                                        std::string_view subagent_id);
std::filesystem::path subagent_plan_dir(const std::filesystem::path& sessions_root, const core::SessionId& session_id,
                                        std::string_view subagent_id);
std::filesystem::path subagent_todo_dir(const std::filesystem::path& sessions_root, const core::SessionId& session_id,
                                        std::string_view subagent_id);

struct OutputSummary {
  std::string tail;          // the last 8192 bytes, invalid UTF-8 replaced
  std::uint64_t size = 0;    // of the whole text, in bytes
  friend bool operator==(const OutputSummary&, const OutputSummary&) = default;
};

// The text of an output: the text, the text blocks joined, or an image's fallback.
std::string tool_output_text(const core::ToolResultContent& content);
OutputSummary summarize_output(const core::ToolResultContent& content);
// Absent for blank text; else cut to `max` bytes on a character boundary.
std::optional<std::string> extract_tool_output_text(const core::ToolResultContent& content, std::size_t max);
std::string truncate_to_char_boundary(std::string_view text, std::size_t max);
// The first line; past `max` characters its first max - 3 and "...".
std::string first_line_truncated(std::string_view text, std::size_t max);
// The last `max` bytes of the file, invalid UTF-8 replaced. Reads only those bytes, so a huge
// log never lands in memory whole.
std::expected<std::string, std::error_code> read_output_tail(const std::filesystem::path& path, std::uint64_t max);
// The texts of the text blocks, joined with line feeds.
std::string join_text_blocks(std::span<const core::ContentBlock> blocks);

// The earliest tool use in the slice that has no result yet.
std::optional<core::JobSnapshotCurrentTool> current_tool_from_history(std::span<const core::Message> messages);
// One line per user text, assistant text and tool result; the last 10, within 4095 bytes.
std::string summarize_activity(std::span<const core::Message> messages);

}  // namespace ow::daemon::jobs
