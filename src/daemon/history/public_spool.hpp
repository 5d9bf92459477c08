// The public-history spool a resume's history load writes while it judges each v1 record, so
// that the start-up checkpoint need not read and parse the whole log a second time. It is a
// cache of the log's first `prefix_bytes`: it is taken only while the log is still the file the
// load read, with those bytes unchanged (their lines are hashed by the load and checked again),
// and the capture reads only what was appended since. Otherwise the capture reads the log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/file_ops.hpp"
#include "core/state/public_history.hpp"

namespace ow::daemon::history {

// One part of the log the load read, as the lines it holds hash.
struct SpooledRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t hash = 0;
};

struct PreparedPublicSpool {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t prefix_bytes = 0;   // the log's bytes the spool covers
  std::uint64_t prefix_lines = 0;   // their lines, blank ones counted
  std::optional<std::uint64_t> last_index;   // the last record's index among them
  bool ends_at_line_feed = true;    // false: the last line had none, so nothing may follow
  std::vector<SpooledRange> ranges;
  // The spool lines in order, one anonymous file per part of the load, with their lengths.
  std::vector<base::UniqueFd> parts;
  std::vector<std::uint64_t> part_bytes;
  std::vector<std::uint64_t> sizes;                // per item, without its line feed
  std::vector<core::PublicHistoryItemV1> first;    // the first items, up to kFirstItems
  std::uint64_t bytes = 0;
  static constexpr std::size_t kFirstItems = 201;   // one past a page
};

// A line's part in a range's hash, in order.
std::uint64_t add_line_hash(std::uint64_t hash, std::string_view line);

// Keeps the newest load's spool (one at a time: only the start-up capture takes it).
void offer_prepared_public_spool(PreparedPublicSpool spool);
// The spool if the log open at `log_fd` is the file the load read and still begins with the
// bytes it read; handed over once.
std::optional<PreparedPublicSpool> take_prepared_public_spool(int log_fd);
// Drops any spool still held.
void discard_prepared_public_spool();

}  // namespace ow::daemon::history
