// file_read: the model's way to read a file. Small text files come back as numbered lines,
// large ones as a structural outline; offset/limit page through any size without holding the
// whole file; images come back inline when the model takes them; binary and non-UTF-8
// content gets a notice instead of bytes. A whole, uncut read is recorded as read provenance.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/record/decl.hpp"
#include "core/tool/tool.hpp"

namespace ow::daemon::tools {

struct FileReadInput {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::string> mode;
  friend bool operator==(const FileReadInput&, const FileReadInput&) = default;
};
OW_RL_DECLARE(FileReadInput);

inline constexpr std::uint64_t kSniffBytes = 8192;
inline constexpr std::uint64_t kDefaultFullReadBytes = 32768;
inline constexpr std::size_t kDefaultCharCap = 32768;
inline constexpr std::size_t kWindowChunkBytes = 262144;
inline constexpr std::uint64_t kOutlineSizeLimit = 10000000;

// What the blocking read takes from the call, copied off the calling task.
struct FileReadRequest {
  FileReadInput input;
  std::filesystem::path project_dir;
  std::string tool_name_prefix;
  std::shared_ptr<core::FileAccess> file_access;
  std::shared_ptr<core::ReadProvenanceSink> read_provenance;
  core::ImageCapability image_capability = core::ImageCapability::undetermined;
  // Runs between the two passes of a paginated read (tests grow the file there).
  std::function<void()> between_window_passes;
};

core::ToolOutput read_file_blocking(const FileReadRequest& request);

// The refusal of a positive offset into an empty file.
std::string empty_offset_error(std::uint64_t offset);

// The key of a whole-file read: the path beneath the canonical project root, else the
// canonical path itself, else the two joined as they are.
std::filesystem::path read_provenance_path(const std::filesystem::path& project_dir, std::string_view path);

struct CharCapCut {
  std::string_view text;
  std::size_t total_lines = 0;
  std::size_t shown_lines = 0;
  std::size_t chars_shown = 0;
  std::size_t chars_omitted = 0;
  bool cut = false;
};

// Compares the byte length with the cap, then keeps whole lines while their characters
// (newlines included) stay within it.
CharCapCut truncate_to_char_cap(std::string_view text, std::size_t cap);

// "{n} | {line}\n" per line, numbers from 1, a trailing "\r" stripped.
void append_numbered_lines(std::string& out, std::string_view text);

struct StableWindow {
  std::string text;
  std::uint64_t total_lines = 0;
};

// A line window of a file that may change meanwhile: a first pass validates the whole file as
// UTF-8 and counts lines, a second pass keeps only the window. Failures are the model's text.
std::expected<StableWindow, std::string> read_stable_text(core::ToolFile& file, std::string_view sniffed,
                                                          std::uint64_t expected_length, std::uint64_t start,
                                                          std::optional<std::uint64_t> limit, std::size_t chunk_size,
                                                          const std::function<void()>& between_passes = {});

class FileReadTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool is_read_only() const override { return true; }
  bool callable_from_tool_flow() const override { return true; }
};

}  // namespace ow::daemon::tools
