// The public-history spool a resume's history load writes while it judges each v1 record, so
// that the start-up checkpoint need not read and parse the whole log a second time. It is a
// cache: it holds only while the log is the file the load read (same inode, size and times),
// and the capture reads the log itself whenever it is missing or stale.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/file_ops.hpp"
#include "core/state/public_history.hpp"

namespace ow::daemon::history {

struct LogFileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  static std::optional<LogFileStamp> of(const struct stat& st);
  friend bool operator==(const LogFileStamp& a, const LogFileStamp& b);
};

struct PreparedPublicSpool {
  std::filesystem::path log;
  LogFileStamp stamp;
  // The spool lines in order, one anonymous file per part of the load, with their lengths.
  std::vector<base::UniqueFd> parts;
  std::vector<std::uint64_t> part_bytes;
  std::vector<std::uint64_t> sizes;                // per item, without its line feed
  std::vector<core::PublicHistoryItemV1> first;    // the first items, up to kFirstItems
  std::uint64_t bytes = 0;
  static constexpr std::size_t kFirstItems = 201;   // one past a page
};

// Keeps the newest load's spool (one at a time: only the start-up capture takes it).
void offer_prepared_public_spool(PreparedPublicSpool spool);
// The spool if `log` is still the file the load read; it is handed over once.
std::optional<PreparedPublicSpool> take_prepared_public_spool(const std::filesystem::path& log);
// Drops any spool still held.
void discard_prepared_public_spool();

}  // namespace ow::daemon::history
