#include "daemon/protections/autonomous_instruction_cache.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "base/utf8.hpp"

namespace ow::daemon::protections {

namespace {

bool same_time(const std::optional<timespec>& a, const std::optional<timespec>& b) {
  if (!a || !b) return !a && !b;
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

}  // namespace

std::expected<std::optional<std::string>, base::FileError> AutonomousInstructionCache::read(
    const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(base::FileError{"stat", path, errno});
  }
  const std::optional<timespec> modified = st.st_mtim;
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(path); it != entries_.end() && same_time(it->second.modified, modified))
      return std::optional<std::string>(it->second.content);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(base::FileError{"open", path, errno ? errno : EIO});
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(base::FileError{"read", path, EIO});
  std::string text = std::move(buffer).str();
  if (!base::is_valid_utf8(text))
    return std::unexpected(base::FileError{"read", path, EILSEQ, 0, "stream did not contain valid UTF-8"});
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(path, Entry{modified, text});
  return std::optional<std::string>(std::move(text));
}

void AutonomousInstructionCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace ow::daemon::protections
