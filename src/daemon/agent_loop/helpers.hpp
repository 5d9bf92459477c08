// Functions the phases of a turn share: the bounding of a tool result before it is recorded
// (oversized output spills to a file under the session directory and the model gets its head
// and a marker), the marker truncation, the live-display clip, and the files that keep the
// images of tool results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids/session_id.hpp"
#include "core/tool/tool_context.hpp"
#include "core/tool/tool_result.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop::helpers {

inline constexpr std::size_t kDurableToolResultCap = 102400;
inline constexpr std::size_t kMarkerFieldLimit = 256;
inline constexpr std::size_t kLiveDisplayLimit = 8192;
inline constexpr std::string_view kLiveDisplayClipMarker = "\n\n[tool output clipped for live display]";
inline constexpr std::string_view kToolResultsDir = "tool-results";

// The text when it fits in `limit` bytes; else its longest prefix of at most limit-3 bytes
// (0 below 3) ending on a character boundary, followed by "...".
std::string truncate_utf8_for_marker(std::string_view text, std::size_t limit);

// The first 8192 bytes (moved back to a character boundary) and the clip marker, or the text
// unchanged when it fits.
std::string clip_for_live_display(std::string_view text);

// "[a-zA-Z0-9._-]" kept, everything else "_"; "tool-call" for an empty identifier.
std::string spill_label(std::string_view call_id);

// The session's directory as the session store resolves it (the v1 layout's once its manifest
// exists, else the legacy one), joined with "tool-results". Reads the disk.
std::filesystem::path session_tool_results_dir(const std::filesystem::path& sessions_root, const core::SessionId& id);

// Content the model receives for a tool result: unchanged when text or blocks fit in
// 102400 - reserve bytes (other kinds always), else the head of the output and a marker naming
// session_tool_results_dir(storage, session id)/{label}-{hash}.txt, which holds the full output (mode
// 0600, never through a symbolic link planted at that name). Never fails: a failed write only
// changes the marker, and so does an empty storage directory (nothing is written then). The
// write runs on the blocking pool.
rt::Task<core::ToolResultContent> cap_durable_tool_result_content_with_budget(
    std::string tool_name, std::string call_id, core::ToolResultContent content, std::filesystem::path storage_dir,
    std::size_t reserve, core::SessionId session_id);

// The same with no reserve.
rt::Task<core::ToolResultContent> cap_durable_tool_result_content(std::string tool_name, std::string call_id,
                                                                  core::ToolResultContent content,
                                                                  std::filesystem::path storage_dir,
                                                                  core::SessionId session_id);

// Candidate names one image may try before it gives up.
inline constexpr std::uint64_t kToolResultImageAttempts = 128;

// The file extension of an image media type a tool result may carry ("image/png" "png",
// "image/jpeg" "jpeg", "image/gif" "gif", "image/webp" "webp"); compared exactly, so
// "IMAGE/PNG" has none.
std::optional<std::string_view> tool_result_image_extension(std::string_view media_type);

// Writes `bytes` to a new file "mcp-image-{n}.{ext}" in `dir` (created with its missing
// parents), n = number + k for the first k in 1..128 whose name is free (saturating at the
// largest value). The file is created exclusively, 0600, never through a symbolic link at the
// name, and synced; a failed write removes it. The path, or an error text: "unsupported image
// media type: {type}", "could not allocate a unique MCP image filename", or the failing step's.
// Blocking.
std::expected<std::filesystem::path, std::string> persist_tool_result_image_blocking(
    const std::filesystem::path& dir, std::uint64_t number, std::string_view media_type,
    std::span<const std::uint8_t> bytes);

// The images of a session's tool results, kept under <session directory>/tool-results. One per
// tool batch, shared by every call of it; the writes run on the blocking pool.
class SessionToolResultImagePersistence final : public core::ToolResultImagePersistence {
 public:
  explicit SessionToolResultImagePersistence(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }
  rt::Task<std::expected<std::filesystem::path, std::string>> persist_image(std::uint64_t number,
                                                                          std::string media_type,
                                                                          std::vector<std::uint8_t> bytes) override;

 private:
  std::filesystem::path dir_;
};

}  // namespace ow::daemon::agent_loop::helpers
