// SyncAuthority: the single ordering point of a session's client-visible records. Producers
// append one record at a time and await the committed form; readers take the snapshot whose
// cursor tells how far a client's view is complete. Shared by every producer.
//
// Every request is answered, or refused with a SyncAuthorityError; none times out or retries.
// Doubles that only record appends answer the other requests as a stopped authority would.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog/catalog.hpp"
#include "core/event/daemon_event.hpp"
#include "core/ids/session_id.hpp"
#include "core/sync/sync_record.hpp"
#include "core/sync/sync_snapshot.hpp"
#include "daemon/sync/authority_types.hpp"
#include "daemon/sync/surface_types.hpp"
#include "daemon/sync/withdrawal_permit.hpp"
#include "rt/broadcast.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"

namespace ow::daemon::sync {

class SyncAuthority {
 public:
  virtual ~SyncAuthority() = default;
  // Commits one record; its revision is strictly greater than every earlier one.
  virtual rt::Task<std::expected<core::SyncRecordV1, SyncAuthorityError>> append(core::SyncRecordKindV1 record) = 0;
  // The client's view: cursor and operation window filled in.
  virtual rt::Task<std::expected<core::SessionSyncSnapshotV1, SyncAuthorityError>> snapshot() = 0;
  virtual core::SyncEpochId epoch() const = 0;
  // The snapshot and the newest activity marker, taken at the same moment. The base answers
  // the plain snapshot and no marker.
  virtual rt::Task<std::expected<SnapshotWithSummary, SyncAuthorityError>> snapshot_with_summary();

  virtual rt::Task<std::expected<core::DaemonCatalogV1, SyncAuthorityError>> catalog_baseline();
  // Nothing when the catalog equals the baseline; otherwise the catalog with its new revision.
  virtual rt::Task<std::expected<std::optional<core::DaemonCatalogV1>, SyncAuthorityError>> publish_catalog_change(
      core::DaemonCatalogV1 catalog, std::vector<std::string> domains);
  // Records a plugin's surface and announces it as a plugin_event; the base, like every
  // authority without a surface table, answers "surface authority has stopped".
  virtual rt::Task<std::expected<core::SendSurfaceAcceptedV1, SurfaceAuthorityError>> publish_surface(
      core::PluginNameV1 plugin, core::PublishSurfaceRequestV1 request);
  // No publication is accepted afterwards; the published surfaces stay in the snapshots.
  virtual rt::Task<std::expected<void, SyncAuthorityError>> close_surfaces();

  // The new turn generation.
  virtual rt::Task<std::expected<std::uint64_t, SyncAuthorityError>> publish_turn_started(core::PromptId prompt_id);
  // Nothing when the active turn is not this prompt's or already finalizing.
  virtual rt::Task<std::expected<std::optional<core::SyncRecordV1>, SyncAuthorityError>> publish_turn_outcome(
      core::PromptId prompt_id, bool failed, std::optional<std::string> reason);
  // Nothing when no turn is finalizing.
  virtual rt::Task<std::expected<std::optional<core::SyncRecordV1>, SyncAuthorityError>> publish_slot_released();
  virtual rt::Task<std::expected<TurnCancelOutcome, SyncAuthorityError>> request_turn_cancel(
      std::optional<core::PromptId> prompt_id, std::optional<std::uint64_t> generation);

  // Installs a projection built by the caller and discards the operation window; the cursor of
  // the current revision.
  virtual rt::Task<std::expected<core::RevisionString, SyncAuthorityError>> install_snapshot_reset_window(
      core::SessionSyncSnapshotV1 snapshot);
  // The retained records after the cursor (every retained record without one), oldest first.
  // A consumer that also follows the live records subscribes first and then replays: a record
  // committed in between comes in both, and the consumer drops the second copy by revision.
  virtual rt::Task<std::expected<std::vector<SharedSyncRecord>, SyncAuthorityError>> replay(
      std::optional<std::string> cursor);

  // Correlated client operations: reserve, then complete or abort; a repeat waits.
  virtual rt::Task<std::expected<OperationReservation, SyncAuthorityError>> reserve_operation(
      core::ClientOperationContextV1 context, std::string fingerprint);
  virtual rt::Task<std::expected<core::ClientOperationResultV1, SyncAuthorityError>> complete_operation(
      core::ClientOperationContextV1 context, std::string fingerprint, core::ClientOperationResultV1 result);
  virtual rt::Task<std::expected<core::ClientOperationResultV1, SyncAuthorityError>> wait_operation(
      core::ClientOperationContextV1 context, std::string fingerprint);
  virtual rt::Task<std::expected<void, SyncAuthorityError>> abort_operation(core::ClientOperationContextV1 context,
                                                                            std::string fingerprint);
  // Queues an abort without waiting for room or for its answer (for destructors): `sent` once
  // queued, `full` when it cannot be queued now (the caller then awaits `abort_operation` in a
  // task of its own), `stopped` when the authority is gone. The base has no such path: `full`.
  enum class AbortHandOff : std::uint8_t { sent, full, stopped };
  virtual AbortHandOff try_send_abort_operation(const core::ClientOperationContextV1& context,
                                                const std::string& fingerprint);

  // Waits for a reservation permit and two priority places; "sync authority stopped" once the
  // authority is gone.
  virtual rt::Task<std::expected<PermissionWithdrawalPermit, SyncAuthorityError>> reserve_permission_withdrawal(
      core::SyncRecordKindV1::InterrogativeWithdrawn withdrawal);

  // Every record committed from now on, in order; nothing when the authority keeps no stream.
  // The records are the ones the journal keeps, shared.
  virtual std::optional<rt::broadcast::Receiver<SharedSyncRecord>> subscribe();
};

// Starts the authority of a session with a clone of the daemon's event sender and returns its
// handle at once.
using SyncAuthorityStarter =
    std::function<std::shared_ptr<SyncAuthority>(const core::SessionId&, rt::mpsc::Sender<core::DaemonEvent>)>;

}  // namespace ow::daemon::sync
