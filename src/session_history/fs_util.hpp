// File helpers of the session history store: whole-file durable writes, directory flushes,
// symbolic-link refusal and the recursive tree copy of the migration. Every write that creates
// user data opens without following links, with close-on-exec and mode 0600 set at creation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "session_history/error.hpp"

namespace ow::session_history {

// Receives the cumulative number of bytes processed so far (saturating).
using ProgressSink = std::function<void(std::uint64_t)>;

inline constexpr std::size_t kChunkBytes = 65536;

// Replaces `path` as a whole: a temporary sibling created exclusively (mode 0600, or the
// existing file's mode), written in chunks of 65536 bytes with a report after each (0 once for
// no bytes), flushed, renamed over `path`, then the directory flushed. A crash leaves the old
// file or the new one. A symbolic link at `path` is refused (SymlinkRejected) and left alone;
// the parent directory must exist. Other failures are Io.
Result<void> write_file_durably(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
Result<void> write_file_durably(const std::filesystem::path& path, std::string_view bytes);
Result<void> write_file_durably_with_progress(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                              const ProgressSink& sink);

// Flushes a directory so that entries created, renamed or removed in it survive a crash.
Result<void> fsync_dir(const std::filesystem::path& dir);

// Examines `path` without following a final link: a link is SymlinkRejected, a failure to
// examine it (a missing path included) is Io.
Result<void> reject_symlink(const std::filesystem::path& path);
Result<void> reject_symlink_dir(const std::filesystem::path& path);
// As reject_symlink, except that a missing path passes.
Result<void> reject_symlink_file(const std::filesystem::path& path);

// Gives `to` the permission bits of `from` (following links).
Result<void> copy_file_permissions(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the tree at `source` into `destination` (created with missing parents): links are
// recreated with the same text, files are created exclusively (an existing target fails),
// copied in chunks with the running byte total reported, flushed and given their source's
// permission bits. The first failure ends the copy; what was copied stays.
Result<void> copy_dir_recursive_with_progress(const std::filesystem::path& source,
                                              const std::filesystem::path& destination, const ProgressSink& sink);

// Adds without wrapping past the largest value.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace ow::session_history
