#include "daemon/public_history/spool_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/file_ops.hpp"

namespace ow::daemon::public_history {

namespace fs = std::filesystem;

std::expected<void, PublicHistoryError> ensure_private_dir(const fs::path& dir) {
  using base::errno_text;
  using Error = PublicHistoryError;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(Error::io(fmt::format("create {}: {}", dir.string(), errno_text(errno))));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(Error::io(fmt::format("inspect {}: {}", dir.string(), errno_text(errno))));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(Error::io(fmt::format("{} is not a private directory of this user", dir.string())));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(Error::io(fmt::format("chmod {}: {}", dir.string(), errno_text(errno))));
  return {};
}

std::vector<fs::path> checkpoint_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->path().extension() == ".jsonl" && it->is_regular_file(ignored)) files.push_back(it->path());
  }
  return files;
}

void remove_spool_files(const std::vector<fs::path>& files) {
  std::vector<base::UniqueFd> held;
  for (const fs::path& file : files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) held.emplace_back(fd);
    std::error_code ignored;
    fs::remove(file, ignored);
  }
  if (held.empty()) return;
  try {
    std::thread([held = std::move(held)]() mutable { held.clear(); }).detach();
  } catch (const std::system_error&) {
    // No thread: the descriptors close here, as a plain removal would.
  }
}

}  // namespace ow::daemon::public_history
