// Everything the authority actor owns: the revision counter, the retained journal, the
// projection a client sees, the catalog baseline, the operation window with its tracked
// operations, the plugin surfaces with their notifier, and the key that signs cursors and window tokens. Only the actor task touches it;
// the functions over it take the current time as an argument.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/timestamp.hpp"
#include "core/catalog/catalog.hpp"
#include "core/ids/session_id.hpp"
#include "core/sync/client_token.hpp"
#include "core/sync/sync_record.hpp"
#include "core/sync/sync_snapshot.hpp"
#include "core/event/daemon_event.hpp"
#include "daemon/sync/sync_command.hpp"
#include "daemon/sync/surface_types.hpp"
#include "rt/mpsc.hpp"

namespace ow::daemon::sync {

inline constexpr std::uint64_t kLiveRecordMaxBytes = 2'097'152;
inline constexpr std::uint64_t kJournalMaxBytes = 33'554'432;
inline constexpr std::size_t kJournalMaxEntries = 8'192;
inline constexpr std::int64_t kJournalRetentionSeconds = 300;
inline constexpr std::int64_t kTokenLifetimeSeconds = 600;  // cursors, windows, history handle
inline constexpr std::size_t kMaxTrackedOperations = 4'096;
inline constexpr std::uint64_t kOperationMaxBytes = 33'554'432;
inline constexpr std::uint64_t kParkedWaiterBytes = 128;

struct JournalEntry {
  SharedSyncRecord record;
  std::uint64_t size = 0;  // bytes of its JSON encoding
};

struct OperationWindow {
  core::OpaqueClientToken token;
  core::OperationWindowId window_id;
  base::Timestamp expires_at;
};

struct OperationEntry {
  std::string fingerprint;
  std::vector<ReplySender<core::ClientOperationResultV1>> waiters;
  core::ClientOperationResultV1 result;
  base::Timestamp expires_at;
};

struct AuthorityState {
  // A fresh authority: revision 0, an idle projection, a new lineage and token key.
  AuthorityState(core::SessionId session_id, core::SyncEpochId epoch, base::Timestamp now);

  core::SessionId session_id;
  std::deque<JournalEntry> journal;  // oldest first
  core::SessionSyncSnapshotV1 projection;
  core::DaemonCatalogV1 catalog_baseline;
  std::optional<OperationWindow> operation_window;
  std::optional<ActivityMarker> activity_marker;
  std::unordered_map<std::string, OperationEntry> operations;
  // Expiries of operations with parked waiters: the actor sweeps at the earliest, so that every
  // wait ends by its operation's expiry even when nothing else would sweep. Entries whose waiters
  // were answered otherwise stay until then and only cause an early sweep.
  std::set<base::Timestamp> parked_wait_expiries;
  core::SyncEpochId epoch;
  core::SyncLineageId lineage;
  std::uint64_t revision = 0;
  std::uint64_t turn_generation = 0;
  std::uint64_t journal_bytes = 0;
  std::uint64_t operation_bytes = 0;
  SurfaceTable surfaces;
  bool surfaces_open = true;
  // Where accepted publications go as daemon events; dropped when surfaces close.
  std::optional<rt::mpsc::Sender<core::DaemonEvent>> surface_notifier;
  core::ClientTokenCodec token_key;
};

// The idle projection a new authority starts from.
core::SessionSyncSnapshotV1 initial_projection(core::SyncEpochId epoch, base::Timestamp now);

inline base::Timestamp plus_seconds(base::Timestamp t, std::int64_t seconds) {
  t.seconds += seconds;
  return t;
}
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a < b ? 0 : a - b; }

}  // namespace ow::daemon::sync
