#include "base/log/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/file_names.hpp"
#include "base/fs_seam.hpp"

namespace ow::base::log {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::expected<UniqueFd, OpenPrivateError> open_private_file(const std::filesystem::path& path) {
  const int fd = file_system().open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(OpenPrivateError{OpenPrivateError::Kind::open, FileError{"open", path, errno}});
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    return std::unexpected(OpenPrivateError{OpenPrivateError::Kind::permissions, FileError{"fstat", path, errno}});
  if ((st.st_mode & 07777) != 0600 && ::fchmod(file.get(), 0600) != 0)
    return std::unexpected(OpenPrivateError{OpenPrivateError::Kind::permissions, FileError{"fchmod", path, errno}});
  return file;
}

RotatingLogFile::RotatingLogFile(std::filesystem::path path, UniqueFd file, std::uint64_t size,
                                 std::uint64_t max_bytes, std::uint32_t keep)
    : path_(std::move(path)),
      bytes_written_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      max_bytes_(max_bytes),
      size_(size),
      file_(std::move(file)),
      keep_(keep) {}

std::filesystem::path RotatingLogFile::rotated(std::uint32_t n) const {
  return numbered_sibling_path(path_, n);
}

int RotatingLogFile::write(std::string_view line) {
  const std::uint64_t n = line.size();
  while (!line.empty()) {
    const ssize_t written = file_system().write(file_.get(), line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
  size_ = saturating_add(size_, n);
  // A relaxed read-modify-write is enough: only this thread writes the counter.
  bytes_written_->store(saturating_add(bytes_written_->load(std::memory_order_relaxed), n), std::memory_order_relaxed);
  if (state_ != State::Normal) bytes_since_failure_ = saturating_add(bytes_since_failure_, n);
  if (max_bytes_ == 0) return 0;
  if (state_ == State::ReopenFailed) {
    if (bytes_since_failure_ >= max_bytes_) reopen();
    return 0;
  }
  const std::uint64_t measure = state_ == State::Normal ? size_ : bytes_since_failure_;
  // The line that crossed the threshold stays in the file it was written to.
  if (measure >= max_bytes_) rotate();
  return 0;
}

void RotatingLogFile::rotate() {
  auto failed = [this] {
    state_ = State::RotationFailed;
    bytes_since_failure_ = 0;
  };
  for (std::uint32_t i = keep_; i >= 1; --i) {
    const int rc = i == keep_ ? file_system().unlink(rotated(i).c_str())
                              : file_system().rename(rotated(i).c_str(), rotated(i + 1).c_str());
    if (rc != 0 && errno != ENOENT) return failed();
  }
  if (file_system().rename(path_.c_str(), rotated(1).c_str()) != 0) return failed();
  size_ = 0;
  auto opened = open_private_file(path_);
  if (!opened) {
    // Lines keep going into the renamed file until a reopen succeeds.
    state_ = State::ReopenFailed;
    bytes_since_failure_ = 0;
    return;
  }
  file_ = std::move(*opened);
  state_ = State::Normal;
}

void RotatingLogFile::reopen() {
  auto opened = open_private_file(path_);
  if (!opened) {
    bytes_since_failure_ = 0;
    return;
  }
  file_ = std::move(*opened);
  size_ = 0;
  state_ = State::Normal;
}

}  // namespace ow::base::log
