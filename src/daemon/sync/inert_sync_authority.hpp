// The stand-in authority the daemon runs until the authority actor is wired in: it answers as
// an authority without clients would (an empty snapshot, appends numbered from 1, no journal,
// no projection, operations forgotten at once) and, once stopped, fails every request with
// "sync authority stopped".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "daemon/sync/sync_authority.hpp"

namespace ow::daemon::sync {

class InertSyncAuthority final : public SyncAuthority {
 public:
  InertSyncAuthority();

  static std::shared_ptr<SyncAuthority> start(const core::SessionId& session_id,
                                              rt::mpsc::Sender<core::DaemonEvent> events);

  rt::Task<std::expected<core::SyncRecordV1, SyncAuthorityError>> append(core::SyncRecordKindV1 record) override;
  rt::Task<std::expected<core::SessionSyncSnapshotV1, SyncAuthorityError>> snapshot() override;
  core::SyncEpochId epoch() const override;

  rt::Task<std::expected<core::DaemonCatalogV1, SyncAuthorityError>> catalog_baseline() override;
  rt::Task<std::expected<std::optional<core::DaemonCatalogV1>, SyncAuthorityError>> publish_catalog_change(
      core::DaemonCatalogV1 catalog, std::vector<std::string> domains) override;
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
  rt::Task<std::expected<PermissionWithdrawalPermit, SyncAuthorityError>> reserve_permission_withdrawal(
      core::SyncRecordKindV1::InterrogativeWithdrawn withdrawal) override;
  std::optional<rt::broadcast::Receiver<SharedSyncRecord>> subscribe() override;

  // Every later request fails as a stopped actor's would.
  void stop();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace ow::daemon::sync
