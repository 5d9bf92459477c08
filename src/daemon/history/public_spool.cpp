#include "daemon/history/public_spool.hpp"

#include <mutex>

namespace ow::daemon::history {

namespace {

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}

std::optional<PreparedPublicSpool>& slot() {
  static std::optional<PreparedPublicSpool> s;
  return s;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

std::optional<LogFileStamp> LogFileStamp::of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return LogFileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool operator==(const LogFileStamp& a, const LogFileStamp& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
         same_time(a.ctime, b.ctime);
}

void offer_prepared_public_spool(PreparedPublicSpool spool) {
  std::optional<PreparedPublicSpool> old;
  std::lock_guard lock(slot_mutex());
  old = std::exchange(slot(), std::move(spool));
}

std::optional<PreparedPublicSpool> take_prepared_public_spool(const std::filesystem::path& log) {
  std::optional<PreparedPublicSpool> taken;
  {
    std::lock_guard lock(slot_mutex());
    if (!slot()) return std::nullopt;
    taken = std::exchange(slot(), std::nullopt);
  }
  struct stat st{};
  // By the file's identity: the capture may name the log by another path than the load did.
  if (::stat(log.c_str(), &st) != 0) return std::nullopt;
  const auto now = LogFileStamp::of(st);
  if (!now || !(*now == taken->stamp)) return std::nullopt;
  return taken;
}

void discard_prepared_public_spool() {
  std::optional<PreparedPublicSpool> old;
  std::lock_guard lock(slot_mutex());
  old = std::exchange(slot(), std::nullopt);
}

}  // namespace ow::daemon::history
