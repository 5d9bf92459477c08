// A log file that rotates by size: the sink of the logger's writer thread. Rotated files sit
// beside the live one as <name>.1 (newest) .. <name>.<keep>. Rotation problems never reach
// the writer: they only change the state, and logging goes on into whichever file is open.
// File-system calls go through base::file_system(), so tests can fail any one of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/file_ops.hpp"
#include "base/log/log.hpp"

namespace ow::base::log {

// Opening a private log file failed: `permissions` when its status could not be read or its
// mode not corrected, `open` otherwise.
struct OpenPrivateError {
  enum class Kind { open, permissions };
  Kind kind = Kind::open;
  FileError error;
};

// Opens `path` for appending: created with mode 0600, never through a symbolic link in the last
// component (ELOOP), and an existing file's permission bits set to exactly 0600.
std::expected<UniqueFd, OpenPrivateError> open_private_file(const std::filesystem::path& path);

class RotatingLogFile final : public LineSink {
 public:
  enum class State { Normal, RotationFailed, ReopenFailed };

  // `size` is the open file's current length; max_bytes 0 never rotates.
  RotatingLogFile(std::filesystem::path path, UniqueFd file, std::uint64_t size, std::uint64_t max_bytes,
                  std::uint32_t keep);

  // Writes the whole line; an error is returned as it is and changes nothing else.
  int write(std::string_view line) override;

  State state() const { return state_; }
  std::uint64_t size() const { return size_; }
  // Every byte ever written, for a watchdog on another thread.
  std::shared_ptr<const std::atomic<std::uint64_t>> bytes_written() const { return bytes_written_; }

 private:
  void rotate();
  void reopen();
  std::filesystem::path rotated(std::uint32_t n) const;

  State state_ = State::Normal;
  std::uint64_t bytes_since_failure_ = 0;
  std::filesystem::path path_;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_written_;   // 0 at first
  std::uint64_t max_bytes_ = 0;
  std::uint64_t size_ = 0;
  UniqueFd file_;
  std::uint32_t keep_ = 0;
};

}  // namespace ow::base::log
