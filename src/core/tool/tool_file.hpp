// ToolFile: an owned, readable and seekable handle to one open file that file access hands
// a tool; destroying it closes the file. Implementations write read_some, seek and len; the
// other operations are built on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_ops.hpp"
#include "core/error/tool_error.hpp"

namespace ow::core {

enum class SeekFrom { start, current, end };

class ToolFile {
 public:
  virtual ~ToolFile() = default;

  // Reads at most buffer.size() bytes at the current position; 0 at the end of the file.
  virtual std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> buffer) = 0;
  // Moves the position; returns the new position from the start.
  virtual std::expected<std::uint64_t, std::error_code> seek(SeekFrom from, std::int64_t offset) = 0;
  // The file's length as the file system reports it now (not the position).
  virtual std::expected<std::uint64_t, ToolError> len() const = 0;

  std::expected<bool, ToolError> is_empty() const;

  // Appends everything from the position to the end.
  std::expected<std::size_t, std::error_code> read_to_end(std::vector<std::uint8_t>& out);
  // As read_to_end; the bytes must be valid UTF-8 (else an invalid-data error, `out` unchanged).
  std::expected<std::size_t, std::error_code> read_to_string(std::string& out);
  // Fills the whole buffer or fails with an end-of-file error.
  std::expected<void, std::error_code> read_exact(std::span<std::uint8_t> buffer);
  std::expected<void, std::error_code> rewind();
  std::expected<std::uint64_t, std::error_code> stream_position();
  // The length by seeking to the end and back.
  std::expected<std::uint64_t, std::error_code> stream_len();
  std::expected<void, std::error_code> seek_relative(std::int64_t offset);
};

// A ToolFile over an open file descriptor, which it owns and closes.
class ProjectFile final : public ToolFile {
 public:
  explicit ProjectFile(int fd) : fd_(fd) {}
  // The descriptor is closed when the wrapping cannot be allocated.
  static std::unique_ptr<ToolFile> boxed(base::UniqueFd fd);
  ~ProjectFile() override;
  ProjectFile(const ProjectFile&) = delete;
  ProjectFile& operator=(const ProjectFile&) = delete;

  std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> buffer) override;
  std::expected<std::uint64_t, std::error_code> seek(SeekFrom from, std::int64_t offset) override;
  // "file not found" when the file is gone, "permission denied" for any other failure.
  std::expected<std::uint64_t, ToolError> len() const override;

 private:
  int fd_;
};

}  // namespace ow::core
