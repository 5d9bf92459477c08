#include "session_history/lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs_seam.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/sync/sync_ids.hpp"

namespace ow::session_history {

namespace fs = std::filesystem;

namespace {

std::unexpected<SessionHistoryError> io_error(std::string operation, const fs::path& path, int error_number) {
  return std::unexpected(SessionHistoryError(base::FileError{std::move(operation), path, error_number}));
}

std::optional<std::uint32_t> read_holder_pid(const fs::path& path) {
  auto text = base::read_file_nofollow(path);
  if (!text) return std::nullopt;
  const auto value = core::parse_decimal_u64(base::trim_unicode_whitespace(*text));
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

Result<fs::path> canonical_lock_path(const fs::path& lock_path) {
  const fs::path parent = lock_path.has_parent_path() ? lock_path.parent_path() : fs::path(".");
  if (auto created = base::create_directories_durably(parent); !created)
    return std::unexpected(SessionHistoryError(std::move(created.error())));
  std::error_code ec;
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return io_error("canonicalize", parent, ec.value());
  const fs::path name = lock_path.filename();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(SessionHistoryError(SessionHistoryError::InvalidMigrationState{
        fmt::format("storage lock path has no file name: {}", lock_path.string())}));
  return canonical_parent / name;
}

Result<bool> protects(const SessionStorageLock& lock, const fs::path& lock_path) {
  const fs::path canonical = OW_TRY(canonical_lock_path(lock_path));
  return canonical == lock.path();
}

Result<SessionStorageLock> SessionStorageLock::try_acquire(const fs::path& lock_path) {
  fs::path path = OW_TRY(canonical_lock_path(lock_path));
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return std::unexpected(SessionHistoryError(SessionHistoryError::SymlinkRejected{path}));
  } else if (errno != ENOENT) {
    return io_error("stat", path, errno);
  }
  // O_CLOEXEC: a child the holder spawns must not keep the lock after the holder dies.
  // No O_TRUNC: the holder's pid must stay readable until the lock is won.
  const int fd = base::file_system().open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return io_error("open", path, errno);
  base::UniqueFd file(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error_number = errno;
    if (error_number == EINTR) continue;
    if (error_number == EWOULDBLOCK) {
      auto pid = read_holder_pid(path);
      file = base::UniqueFd();
      return std::unexpected(SessionHistoryError(SessionHistoryError::LockHeld{pid}));
    }
    return io_error("flock", path, error_number);
  }
  // The lock is held whatever happens to the pid text, so failures here are ignored.
  if (base::file_system().ftruncate(fd, 0) == 0) {
    const std::string pid = fmt::format("{}\n", ::getpid());
    (void)base::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(pid.data()), pid.size()), path);
  }
  return SessionStorageLock(std::move(path), std::move(file));
}

void SessionStorageLock::release() {
  if (file_.valid()) {
    ::flock(file_.get(), LOCK_UN);
    file_ = base::UniqueFd();
  }
}

SessionStorageLock& SessionStorageLock::operator=(SessionStorageLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
  }
  return *this;
}

SessionStorageLock::~SessionStorageLock() { release(); }

}  // namespace ow::session_history
