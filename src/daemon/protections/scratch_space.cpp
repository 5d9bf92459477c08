#include "base/try.hpp"
#include "daemon/protections/scratch_space.hpp"

#include <cerrno>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "daemon/history/atomic_files.hpp"

namespace ow::daemon::protections {

namespace {

constexpr int kDirFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

base::FileError fixed(std::string operation, const std::filesystem::path& path, int error, std::string message) {
  return base::FileError{std::move(operation), path, error, 0, std::move(message)};
}

// Creates `name` in `dir` (an existing one is fine) and opens it without following a link.
std::expected<base::UniqueFd, base::FileError> make_and_open(int dir, const std::string& name,
                                                             const std::filesystem::path& label) {
  if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(base::FileError{"mkdir", label, errno});
  const int fd = ::openat(dir, name.c_str(), kDirFlags);
  if (fd < 0) return std::unexpected(base::FileError{"open", label, errno});
  return base::UniqueFd(fd);
}

}  // namespace

std::expected<std::optional<std::shared_ptr<ScratchSpace>>, base::FileError> ScratchSpace::initialize(
    const std::filesystem::path& sessions_root, const core::SessionId& session_id, bool enabled) {
  using Result = std::optional<std::shared_ptr<ScratchSpace>>;
  if (!enabled) return Result();
  if (!sessions_root.is_absolute())
    return std::unexpected(
        fixed("scratch", sessions_root, EINVAL, "session storage root must be absolute to initialize scratch space"));
  std::error_code ec;
  std::filesystem::create_directories(sessions_root, ec);
  if (ec) return std::unexpected(base::FileError{"mkdir", sessions_root, ec.value()});
  const auto root = std::filesystem::canonical(sessions_root, ec);
  if (ec) return std::unexpected(base::FileError{"canonicalize", sessions_root, ec.value()});
  const auto session_dir = history::resolve_session_dir(root, session_id);
  if (!session_dir.is_absolute())
    return std::unexpected(fixed("scratch", session_dir, EINVAL, "scratch session directory must be absolute"));

  int root_fd = ::open("/", kDirFlags);
  if (root_fd < 0) return std::unexpected(base::FileError{"open", "/", errno});
  base::UniqueFd current(root_fd);
  for (const auto& component : session_dir.relative_path()) {
    const std::string name = component.string();
    if (name.find('\0') != std::string::npos)
      return std::unexpected(fixed("scratch", session_dir, EINVAL, "invalid path component"));
    if (name.empty() || name == "." || name == "..")
      return std::unexpected(
          fixed("scratch", session_dir, EINVAL, "scratch session directory contains a non-normal component"));
    auto next = OW_TRY(make_and_open(current.get(), name, session_dir));
    current = std::move(next);
  }
  const auto scratch_path = session_dir / "scratch";
  auto scratch = OW_TRY(make_and_open(current.get(), "scratch", scratch_path));
  if (::fchmod(scratch.get(), 0700) != 0) return std::unexpected(base::FileError{"chmod", scratch_path, errno});
  return Result(std::shared_ptr<ScratchSpace>(
      new ScratchSpace(scratch_path, std::make_shared<base::UniqueFd>(std::move(scratch)))));
}

std::optional<std::filesystem::path> ScratchSpace::verified_path() const {
  const int fd = ::open(path_.c_str(), kDirFlags);
  if (fd < 0) return std::nullopt;
  base::UniqueFd fresh(fd);
  struct stat a {}, b {};
  if (::fstat(fresh.get(), &a) != 0 || ::fstat(directory_->get(), &b) != 0) return std::nullopt;
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return std::nullopt;
  return path_;
}

std::expected<bool, base::FileError> has_user_content(const std::filesystem::path& session_dir) {
  const auto scratch = session_dir / "scratch";
  struct stat st {};
  if (::lstat(scratch.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(base::FileError{"stat", scratch, errno});
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fixed("stat", scratch, EINVAL, "invalid scratch root"));
  std::error_code ec;
  std::filesystem::directory_iterator it(scratch, ec);
  if (ec) return std::unexpected(base::FileError{"read_dir", scratch, ec.value()});
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) != 0) return std::unexpected(base::FileError{"stat", it->path(), errno});
    if (!S_ISREG(entry.st_mode) || entry.st_size != 0) return true;
  }
  if (ec) return std::unexpected(base::FileError{"read_dir", scratch, ec.value()});
  return false;
}

}  // namespace ow::daemon::protections
