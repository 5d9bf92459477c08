// Applying parsed V4A hunks to files through LocalFileSystem. Every hunk is checked before the
// first write: paths resolved, old texts read, every chunk sought and every write target
// vetted by the file system. A failure there changes nothing; only a failure of the writes
// themselves (disk full, a file changed meanwhile) can leave earlier hunks applied.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/tool_error.hpp"
#include "v4a/parser.hpp"

namespace ow::v4a {

enum class IoErrorKind : std::uint8_t { not_found, permission_denied, invalid_input, other };

// The file system's own failure; `cause` keeps the tool error it came from, unchanged.
struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string text;
  std::optional<core::ToolError> cause;
  friend bool operator==(const IoError&, const IoError&) = default;
};

struct Metadata {
  bool is_directory = false;
};

// Paths are absolute (resolved against the working directory). Implementations block.
class LocalFileSystem {
 public:
  virtual ~LocalFileSystem() = default;
  virtual std::expected<std::string, IoError> read_file_text(const std::filesystem::path& path) = 0;
  // Creates or replaces the file.
  virtual std::expected<void, IoError> write_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> content) = 0;
  virtual std::expected<void, IoError> create_directory(const std::filesystem::path& path, bool recursive) = 0;
  virtual std::expected<Metadata, IoError> get_metadata(const std::filesystem::path& path) = 0;
  virtual std::expected<void, IoError> remove(const std::filesystem::path& path) = 0;
  // The refusal a write to the path would meet, found without writing anything.
  virtual std::expected<void, IoError> check_writable(const std::filesystem::path& path) = 0;
};

// The paths as written in the patch, in patch order; a move is listed once, under modified,
// with its destination.
struct AppliedPaths {
  std::vector<std::string> added;
  std::vector<std::string> modified;
  std::vector<std::string> deleted;
  friend bool operator==(const AppliedPaths&, const AppliedPaths&) = default;
};

struct ApplyIoError {
  std::string context;
  IoError source;
  friend bool operator==(const ApplyIoError&, const ApplyIoError&) = default;
};
struct ComputeReplacementsError {
  std::string message;
  friend bool operator==(const ComputeReplacementsError&, const ComputeReplacementsError&) = default;
};

struct ApplyPatchError {
  std::variant<ApplyIoError, ComputeReplacementsError> v;
  // Failed after the first write was attempted: earlier hunks may be applied.
  bool writes_started = false;
  std::string display() const;
  friend bool operator==(const ApplyPatchError&, const ApplyPatchError&) = default;
};

std::expected<AppliedPaths, ApplyPatchError> apply_hunks_sync(std::span<const Hunk> hunks,
                                                              const std::filesystem::path& working_directory,
                                                              LocalFileSystem& file_system);

// The new text of a file from its old text and the chunks of an update; `shown_path` goes into
// the failure messages.
std::expected<std::string, ComputeReplacementsError> updated_text(std::string_view old_text,
                                                                  std::span<const UpdateChunk> chunks,
                                                                  std::string_view shown_path);

}  // namespace ow::v4a
