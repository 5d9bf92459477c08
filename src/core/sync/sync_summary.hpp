// SyncSummaryV1: the compact `GET /sync/summary` body fleet observers poll instead of the whole
// snapshot: epoch, cursor, the scrubbed title, whether a turn runs and whether an answer is
// awaited, and the history checkpoint.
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
  // Declared for readers of other daemons; this daemon leaves both out.
  std::optional<RevisionString> activity_revision;
  std::optional<rl::Timestamp> activity_at;
  SyncCheckpointId history_checkpoint;
  std::uint64_t history_total_items = 0;
  friend bool operator==(const SyncSummaryV1&, const SyncSummaryV1&) = default;
};
OW_RL_DECLARE(SyncSummaryV1);

}  // namespace ow::core
