// SyncAuthority: the single ordering point of a session's client-visible records. Producers
// append one record at a time and await the committed form; readers take the snapshot whose
// cursor tells how far a client's view is complete. Shared by every producer.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/event/daemon_event.hpp"
#include "core/ids/session_id.hpp"
#include "core/sync/sync_record.hpp"
#include "core/sync/sync_snapshot.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"

namespace ow::daemon::sync {

// The authority's failure texts, shown as they are.
struct SyncAuthorityError {
  std::string text;
  const std::string& display() const { return text; }
  friend bool operator==(const SyncAuthorityError&, const SyncAuthorityError&) = default;
};
inline constexpr std::string_view kSyncAuthorityStopped = "sync authority stopped";
inline constexpr std::string_view kSyncAuthorityDroppedReply = "sync authority dropped reply";

class SyncAuthority {
 public:
  virtual ~SyncAuthority() = default;
  // Commits one record; its revision is strictly greater than every earlier one.
  virtual rt::Task<std::expected<core::SyncRecordV1, SyncAuthorityError>> append(core::SyncRecordKindV1 record) = 0;
  virtual rt::Task<std::expected<core::SessionSyncSnapshotV1, SyncAuthorityError>> snapshot() = 0;
  virtual core::SyncEpochId epoch() const = 0;
};

// Starts the authority of a session with a clone of the daemon's event sender and returns its
// handle at once.
using SyncAuthorityStarter =
    std::function<std::shared_ptr<SyncAuthority>(const core::SessionId&, rt::mpsc::Sender<core::DaemonEvent>)>;

}  // namespace ow::daemon::sync
