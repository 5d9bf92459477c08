// SyncSummaryV1: the compact `GET /sync/summary` body fleet observers poll instead of the whole
// snapshot: epoch, cursor, the scrubbed title, whether a turn runs and whether an answer is
// awaited, the newest activity the authority saw, and the history checkpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record/decl.hpp"
#include "base/timestamp.hpp"
#include "core/sync/sync_ids.hpp"

namespace ow::core {

struct SyncSummaryV1 {
  std::uint16_t version = 1;
  SyncEpochId daemon_epoch;
  RevisionString cursor;
  std::optional<std::string> title;
  bool busy = false;
  bool attention = false;
  // The authority's newest activity record (any kind but epoch, catalog and heartbeat
  // records); both absent until there is one.
  std::optional<RevisionString> activity_revision;
  std::optional<rl::Timestamp> activity_at;
  SyncCheckpointId history_checkpoint;
  std::uint64_t history_total_items = 0;
  friend bool operator==(const SyncSummaryV1&, const SyncSummaryV1&) = default;
};
OW_RL_DECLARE(SyncSummaryV1);

}  // namespace ow::core
