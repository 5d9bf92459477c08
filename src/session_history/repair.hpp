// Repair of an order-corrupt v1 log: every line is a sound record and commit times never go
// back, but the indexes do not strictly increase. Each record keeps its line and its bytes;
// only the digits of "index" (and of the public item's "raw_index") become its position. Any
// other damage is refused. The old bytes stay beside the log as a backup.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/timestamp.hpp"
#include "core/ids/session_id.hpp"
#include "session_history/error.hpp"
#include "session_history/store.hpp"

namespace ow::session_history {

struct RepairOutcome {
  std::optional<std::filesystem::path> backup;   // absent: the log was already valid, nothing written
  friend bool operator==(const RepairOutcome&, const RepairOutcome&) = default;
};

// Given a recorded pid and process start token: whether that daemon process is still alive, or
// a text saying why that could not be told.
using OwnershipProbe =
    std::function<std::expected<bool, std::string>(std::uint32_t pid, std::optional<std::uint64_t> start_token)>;

// Takes no lock: the caller holds the session's storage lock.
Result<RepairOutcome> repair_v1_order_corrupt_log(const SessionStoreRoots& roots, const core::SessionId& id);

// Takes the storage lock without waiting, refuses while record.json names a live daemon (or
// cannot be judged), then repairs.
Result<RepairOutcome> repair_v1_order_corrupt_log_with_lock(const SessionStoreRoots& roots, const core::SessionId& id,
                                                            const OwnershipProbe& probe);

// A log the strict reader refuses for damage that renumbering cannot mend (a line that is not
// a record, a torn last line, records out of time order) is cut before its first damaged line:
// every record before it stays, and the whole damaged log is moved aside as the backup, so
// nothing is lost. What the cut kept and dropped:
struct TailRecoveryOutcome {
  std::filesystem::path backup;
  std::uint64_t kept_records = 0;
  std::uint64_t first_damaged_line = 0;   // 1-based
  std::uint64_t dropped_lines = 0;        // from the damaged line to the end, a torn last line included
  friend bool operator==(const TailRecoveryOutcome&, const TailRecoveryOutcome&) = default;
};

// Takes no lock: the caller holds the session's storage lock. Nothing when the log reads whole.
Result<std::optional<TailRecoveryOutcome>> recover_v1_damaged_log(const SessionStoreRoots& roots,
                                                                  const core::SessionId& id);
// Takes the storage lock and checks ownership as repair_v1_order_corrupt_log_with_lock does.
Result<std::optional<TailRecoveryOutcome>> recover_v1_damaged_log_with_lock(const SessionStoreRoots& roots,
                                                                            const core::SessionId& id,
                                                                            const OwnershipProbe& probe);

// "log.jsonl.corrupt-" and the time as %Y%m%dT%H%M%S with 0, 3, 6 or 9 fraction digits and Z.
std::string repair_backup_name(base::Timestamp now);

// `dir`/`base`, else `base`-1 ... `base`-9999, the first that does not exist.
Result<std::filesystem::path> unique_artifact_path(const std::filesystem::path& dir, std::string_view base);

// The line with its "index" (and a present item's "raw_index") digits replaced by `position`,
// every other byte kept; nothing when the line is not an object scanned as such.
std::optional<std::string> renumber_record_line(std::string_view line, std::uint64_t parsed_index,
                                                std::uint64_t position);

}  // namespace ow::session_history
