// The sync authority actor and its handle. One task owns the authority's state and serves one
// command at a time from two bounded channels: the command channel (512) that every request
// waits for room on, and the priority channel (128) that only the reserved places of
// permission withdrawal permits (at most 64 at once) send through. Committed records also go to
// live subscribers (a broadcast of 256), which share them with the journal. While a wait for an
// operation's result is parked, the actor also wakes at that operation's expiry to sweep, so
// no wait outlives its operation's window.
//
// The actor runs as a task on the runtime the handle is built on; built outside any runtime,
// it runs on a thread of its own ("ostrawind-sync-authority") with a single-threaded runtime.
// It ends once every sender of both channels is gone, or after `stop`.
#pragma once

#include <memory>

#include "daemon/sync/sync_authority.hpp"
#include "rt/semaphore.hpp"

namespace ow::daemon::sync {

inline constexpr std::size_t kCommandCapacity = 512;
inline constexpr std::size_t kPriorityCapacity = 128;
inline constexpr std::size_t kWithdrawalPermits = 64;
inline constexpr std::size_t kLiveRecordCapacity = 256;
inline constexpr std::string_view kAuthorityThreadName = "ostrawind-sync-authority";

class ProductionSyncAuthority final : public SyncAuthority {
 public:
  // Never fails: when the actor cannot be started, every request fails as "sync authority stopped".
  // Accepted surface publications go to `surface_notifier` as plugin_event daemon events; without
  // one, every publication fails as "surface dispatch is not configured".
  static std::shared_ptr<ProductionSyncAuthority> start(
      core::SessionId session_id, std::optional<rt::mpsc::Sender<core::DaemonEvent>> surface_notifier = std::nullopt);
  // The same, in the shape the daemon's state starts its authority with: the daemon's event
  // sender is the surface notifier.
  static std::shared_ptr<SyncAuthority> start_for(const core::SessionId& session_id,
                                                  rt::mpsc::Sender<core::DaemonEvent> events);

  rt::Task<std::expected<core::SyncRecordV1, SyncAuthorityError>> append(core::SyncRecordKindV1 record) override;
  rt::Task<std::expected<core::SessionSyncSnapshotV1, SyncAuthorityError>> snapshot() override;
  core::SyncEpochId epoch() const override { return epoch_; }
  // Served in one command, so the cursor and the marker come from the same moment.
  rt::Task<std::expected<SnapshotWithSummary, SyncAuthorityError>> snapshot_with_summary() override;

  rt::Task<std::expected<core::DaemonCatalogV1, SyncAuthorityError>> catalog_baseline() override;
  rt::Task<std::expected<std::optional<core::DaemonCatalogV1>, SyncAuthorityError>> publish_catalog_change(
      core::DaemonCatalogV1 catalog, std::vector<std::string> domains) override;
  rt::Task<std::expected<core::SendSurfaceAcceptedV1, SurfaceAuthorityError>> publish_surface(
      core::PluginNameV1 plugin, core::PublishSurfaceRequestV1 request) override;
  rt::Task<std::expected<void, SyncAuthorityError>> close_surfaces() override;
  rt::Task<std::expected<std::uint64_t, SyncAuthorityError>> publish_turn_started(core::PromptId prompt_id) override;
  rt::Task<std::expected<std::optional<core::SyncRecordV1>, SyncAuthorityError>> publish_turn_outcome(
      core::PromptId prompt_id, bool failed, std::optional<std::string> reason) override;
  rt::Task<std::expected<std::optional<core::SyncRecordV1>, SyncAuthorityError>> publish_slot_released() override;
  rt::Task<std::expected<TurnCancelOutcome, SyncAuthorityError>> request_turn_cancel(
      std::optional<core::PromptId> prompt_id, std::optional<std::uint64_t> generation) override;
  rt::Task<std::expected<core::RevisionString, SyncAuthorityError>> install_snapshot_reset_window(
      core::SessionSyncSnapshotV1 snapshot) override;
  rt::Task<std::expected<std::vector<SharedSyncRecord>, SyncAuthorityError>> replay(
      std::optional<std::string> cursor) override;
  rt::Task<std::expected<OperationReservation, SyncAuthorityError>> reserve_operation(
      core::ClientOperationContextV1 context, std::string fingerprint) override;
  rt::Task<std::expected<core::ClientOperationResultV1, SyncAuthorityError>> complete_operation(
      core::ClientOperationContextV1 context, std::string fingerprint, core::ClientOperationResultV1 result) override;
  rt::Task<std::expected<core::ClientOperationResultV1, SyncAuthorityError>> wait_operation(
      core::ClientOperationContextV1 context, std::string fingerprint) override;
  rt::Task<std::expected<void, SyncAuthorityError>> abort_operation(core::ClientOperationContextV1 context,
                                                                    std::string fingerprint) override;
  AbortHandOff try_send_abort_operation(const core::ClientOperationContextV1& context,
                                        const std::string& fingerprint) override;
  rt::Task<std::expected<PermissionWithdrawalPermit, SyncAuthorityError>> reserve_permission_withdrawal(
      core::SyncRecordKindV1::InterrogativeWithdrawn withdrawal) override;
  std::optional<rt::broadcast::Receiver<SharedSyncRecord>> subscribe() override;

  // Requests no daemon caller sends yet.
  rt::Task<std::expected<std::optional<ActivityMarker>, SyncAuthorityError>> activity_marker();
  rt::Task<std::expected<core::RevisionString, SyncAuthorityError>> install_snapshot(
      core::SessionSyncSnapshotV1 snapshot);

  // Closes both channels: what is queued is still served, then the actor ends and drops
  // parked waiters; every later request fails as "sync authority stopped".
  void stop();

  // Free places on the command channel now.
  std::size_t free_command_slots() const;

  struct Channels {
    core::SyncEpochId epoch;
    rt::mpsc::Sender<SyncCommand> commands;
    rt::mpsc::Sender<SyncCommand> priority;
    rt::broadcast::Sender<SharedSyncRecord> live;
    rt::mpsc::CloseHandle<SyncCommand> close_commands;
    rt::mpsc::CloseHandle<SyncCommand> close_priority;
  };
  explicit ProductionSyncAuthority(Channels channels);

 private:
  core::SyncEpochId epoch_;
  rt::mpsc::Sender<SyncCommand> commands_;
  rt::mpsc::Sender<SyncCommand> priority_;
  rt::Semaphore permits_{kWithdrawalPermits};
  rt::broadcast::Sender<SharedSyncRecord> live_;
  rt::mpsc::CloseHandle<SyncCommand> close_commands_;
  rt::mpsc::CloseHandle<SyncCommand> close_priority_;
};

}  // namespace ow::daemon::sync
