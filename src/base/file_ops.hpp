// File operations with explicit safety properties: atomic replacement (readers see the old or
// the new content, never a mix, and the change survives a crash once this returns), opens that
// never follow a symbolic link in the last path component, and errors carrying errno and path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace ow::base {

struct FileError {
  std::string operation;         // what failed: "open", "write", "fsync", "rename", ...
  std::filesystem::path path;    // the path it failed on
  int error_number = 0;          // errno
  // Set when removing a temporary file after the failure also failed (other than ENOENT);
  // callers that must report a leftover file look here.
  int cleanup_error_number = 0;
  // A fixed text that replaces the operating system's for failures the system did not report
  // ("path has no filename"); empty otherwise.
  std::string message;

  // `message` when set, otherwise the operating system's text in the usual form, e.g.
  // "No such file or directory (os error 2)".
  std::string os_message() const;
  // "{operation} {path}: {os_message}"
  std::string display() const;
  std::error_code code() const { return {error_number, std::generic_category()}; }
  friend bool operator==(const FileError&, const FileError&) = default;
};

// Owns a file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now so the caller sees the result (a delayed write error may surface here).
  std::expected<void, FileError> close(const std::filesystem::path& path);

 private:
  int fd_ = -1;
};

// O_RDONLY | O_NOFOLLOW | O_CLOEXEC: a symbolic link as the last component fails with ELOOP.
std::expected<UniqueFd, FileError> open_read_nofollow(const std::filesystem::path& path);

// O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC with `mode` (narrowed by the umask as
// usual). Fails with EEXIST when anything, including a dangling symbolic link, has the name.
std::expected<UniqueFd, FileError> create_exclusive_nofollow(const std::filesystem::path& path,
                                                             mode_t mode);

// Whole content of a regular file opened with open_read_nofollow.
std::expected<std::string, FileError> read_file_nofollow(const std::filesystem::path& path);

// Writes every byte, retrying short writes and EINTR. `path` only labels errors.
std::expected<void, FileError> write_all(int fd, std::span<const std::uint8_t> bytes,
                                         const std::filesystem::path& path);

// Flushes the file's data and metadata to stable storage (fsync, retried on EINTR).
std::expected<void, FileError> full_flush(int fd, const std::filesystem::path& path);

// Flushes a directory so that entries created, renamed or removed in it are durable.
std::expected<void, FileError> sync_directory(const std::filesystem::path& dir);

// Creates `dir` and its missing ancestors through the file-system seam, the last one with
// `leaf_mode` and the others with 0777 (both narrowed by the umask), and flushes the parent of
// every directory it created so that the new entries survive a crash. Returns whether `dir`
// itself was created; an existing `dir` (anything at that path) changes nothing.
std::expected<bool, FileError> create_directories_durably(const std::filesystem::path& dir, mode_t leaf_mode = 0777);

// Receives the cumulative number of bytes written so far.
using WriteProgress = std::function<void(std::uint64_t)>;

// Replaces `target` atomically: a temporary sibling ("." + name + "." + pid + "." + nanoseconds
// + "." + counter + ".tmp") created exclusively with `mode`, written, flushed, renamed over the
// target, then the directory flushed. The parent directory must exist. The temporary file is
// removed on any failure before the rename. A symbolic link at `target` is replaced, not followed.
// Fails with the fixed texts "path has no parent" (a root or empty path), "path has no filename"
// and, after 32 names were taken, "could not allocate a unique atomic sidecar temp path".
// With `progress`, the bytes go in chunks of at most 65536, each followed by a report (one
// report of 0 for no bytes).
std::expected<void, FileError> write_file_atomic(const std::filesystem::path& target,
                                                 std::span<const std::uint8_t> bytes, mode_t mode,
                                                 const WriteProgress& progress = {});
std::expected<void, FileError> write_file_atomic(const std::filesystem::path& target,
                                                 std::string_view bytes, mode_t mode,
                                                 const WriteProgress& progress = {});
// The same, with the temporary file set to exactly `mode` (fchmod on its descriptor before the
// rename) whatever the umask: for secrets and private state files.
std::expected<void, FileError> write_file_atomic_exact_mode(const std::filesystem::path& target,
                                                            std::string_view bytes, mode_t mode);

struct AtomicMode {
  mode_t bits = 0666;
  bool exact = false;   // set exactly (fchmod) instead of narrowed by the umask
};
// The same replacement beneath a directory open as `directory` (which is flushed through that
// handle); no link is followed, and a link named `name` is replaced, not its target.
// `directory_path` only names the directory in errors. `name` is one path component.
std::expected<void, FileError> write_file_atomic_at(int directory, const std::filesystem::path& directory_path,
                                                    std::string_view name, std::span<const std::uint8_t> bytes,
                                                    const AtomicMode& mode = {});

}  // namespace ow::base
