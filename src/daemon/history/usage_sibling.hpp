// `log.jsonl.usage`: the token usage the daemon last knew for a session's log, a cache that a
// resumed daemon trusts only when its message count equals the number of messages loaded.
// Replaced atomically after the log entry it describes is durable; a failed write never fails
// the append.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/record/decl.hpp"
#include "daemon/history/history_error.hpp"
#include "daemon/usage/usage.hpp"
#include "rt/task.hpp"

namespace ow::daemon::history {

struct UsageSibling {
  std::uint64_t message_count = 0;
  usage::UsageSnapshot usage;
  std::vector<usage::TurnUsageRecordV1> turn_history;   // oldest first; left out when empty
  friend bool operator==(const UsageSibling&, const UsageSibling&) = default;
};
OW_RL_DECLARE(UsageSibling);
// The record as read has the same shape.
using UsageSiblingOwned = UsageSibling;

// Replaces <dir>/log.jsonl.usage (mode 0600). Serialize or Io naming the file.
Result<void> write_usage_sibling(const std::filesystem::path& session_dir, std::uint64_t message_count,
                                 const usage::UsageSnapshot& usage, std::span<const usage::TurnUsageRecordV1> turn_history);

// On the blocking pool under the writer lease of the session's log: ensure_session_dir, then
// write_usage_sibling.
rt::Task<Result<void>> write_usage_sibling_blocking(std::filesystem::path session_dir, std::uint64_t message_count,
                                                    usage::UsageSnapshot usage,
                                                    std::vector<usage::TurnUsageRecordV1> turn_history);

// The cached usage when it belongs to `loaded_messages` messages and carries an input
// occupancy signal (or describes an empty log). Never fails: every problem is logged and
// yields nothing; a missing file yields nothing silently.
std::optional<UsageSiblingOwned> load_usage_sibling_with_history(const std::filesystem::path& session_dir,
                                                                  std::uint64_t loaded_messages);

}  // namespace ow::daemon::history
