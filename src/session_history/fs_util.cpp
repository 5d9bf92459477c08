#include "session_history/fs_util.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "base/try.hpp"

namespace ow::session_history {
namespace {

namespace fs = std::filesystem;

std::unexpected<SessionHistoryError> io_error(std::string operation, const fs::path& path, int error_number = errno) {
  return std::unexpected(SessionHistoryError(base::FileError{std::move(operation), path, error_number}));
}

std::unexpected<SessionHistoryError> io_error(std::string operation, const fs::path& path, const std::error_code& ec) {
  return io_error(std::move(operation), path, ec.value());
}

Result<void> lift(std::expected<void, base::FileError> r) {
  if (!r) return std::unexpected(SessionHistoryError(std::move(r.error())));
  return {};
}

Result<void> copy_file(const fs::path& source, const fs::path& target, std::uint64_t& total,
                       const ProgressSink& sink) {
  OW_TRY(reject_symlink_file(target));
  auto in = base::open_read_nofollow(source);
  if (!in) return std::unexpected(SessionHistoryError(std::move(in.error())));
  auto out = base::create_exclusive_nofollow(target, 0600);
  if (!out) return std::unexpected(SessionHistoryError(std::move(out.error())));
  std::array<std::uint8_t, kChunkBytes> buffer;
  for (;;) {
    const ssize_t n = ::read(in->get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("read", source);
    }
    if (n == 0) break;
    OW_TRY(lift(base::write_all(out->get(), std::span(buffer.data(), static_cast<std::size_t>(n)), target)));
    total = saturating_add(total, static_cast<std::uint64_t>(n));
    if (sink) sink(total);
  }
  OW_TRY(lift(base::full_flush(out->get(), target)));
  OW_TRY(lift(out->close(target)));
  return copy_file_permissions(source, target);
}

Result<void> copy_dir_recursive_inner(const fs::path& source, const fs::path& destination, std::uint64_t& total,
                                      const ProgressSink& sink) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return io_error("mkdir", destination, ec);
  fs::directory_iterator it(source, ec);
  if (ec) return io_error("read_dir", source, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_error("read_dir", source, ec);
    const fs::path from = it->path();
    const fs::path target = destination / from.filename();
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return io_error("stat", from, ec);
    if (fs::is_directory(status)) {
      OW_TRY(copy_dir_recursive_inner(from, target, total, sink));
    } else if (fs::is_symlink(status)) {
      const fs::path text = fs::read_symlink(from, ec);
      if (ec) return io_error("readlink", from, ec);
      fs::create_symlink(text, target, ec);
      if (ec) return io_error("symlink", target, ec);
    } else {
      OW_TRY(copy_file(from, target, total, sink));
    }
  }
  if (ec) return io_error("read_dir", source, ec);
  return {};
}

}  // namespace

Result<void> write_file_durably(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return write_file_durably_with_progress(path, bytes, [](std::uint64_t) {});
}

Result<void> write_file_durably(const fs::path& path, std::string_view bytes) {
  return write_file_durably(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<void> write_file_durably_with_progress(const fs::path& path, std::span<const std::uint8_t> bytes,
                                              const ProgressSink& sink) {
  OW_TRY(reject_symlink_file(path));
  mode_t mode = 0600;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  return lift(base::write_file_atomic(path, bytes, mode, sink ? sink : [](std::uint64_t) {}));
}

Result<void> fsync_dir(const fs::path& dir) { return lift(base::sync_directory(dir)); }

Result<void> reject_symlink(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return io_error("stat", path);
  if (S_ISLNK(st.st_mode)) return std::unexpected(SessionHistoryError(SessionHistoryError::SymlinkRejected{path}));
  return {};
}

Result<void> reject_symlink_dir(const fs::path& path) { return reject_symlink(path); }

Result<void> reject_symlink_file(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return io_error("stat", path);
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(SessionHistoryError(SessionHistoryError::SymlinkRejected{path}));
  return {};
}

Result<void> copy_file_permissions(const fs::path& from, const fs::path& to) {
  struct stat st{};
  if (::stat(from.c_str(), &st) != 0) return io_error("stat", from);
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return io_error("chmod", to);
  return {};
}

Result<void> copy_dir_recursive_with_progress(const fs::path& source, const fs::path& destination,
                                              const ProgressSink& sink) {
  std::uint64_t total = 0;
  return copy_dir_recursive_inner(source, destination, total, sink);
}

}  // namespace ow::session_history
