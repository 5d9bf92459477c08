#include "base/try.hpp"
#include "daemon/sync/sync_authority.hpp"

namespace ow::daemon::sync {

bool operation_pending(const core::ClientOperationResultV1& result) {
  const auto known = result.status.known();
  return known && (*known == core::KnownClientOperationStatus::admitted ||
                   *known == core::KnownClientOperationStatus::in_progress);
}

rt::Task<std::expected<SnapshotWithSummary, SyncAuthorityError>> SyncAuthority::snapshot_with_summary() {
  OW_CO_TRY(auto plain, co_await snapshot());
  co_return SnapshotWithSummary{std::move(plain), std::nullopt};
}

rt::Task<std::expected<core::DaemonCatalogV1, SyncAuthorityError>> SyncAuthority::catalog_baseline() {
  co_return std::unexpected(SyncAuthorityError::stopped());
}

rt::Task<std::expected<std::optional<core::DaemonCatalogV1>, SyncAuthorityError>> SyncAuthority::publish_catalog_change(
    core::DaemonCatalogV1, std::vector<std::string>) {
  co_return std::unexpected(SyncAuthorityError::stopped());
}

rt::Task<std::expected<core::SendSurfaceAcceptedV1, SurfaceAuthorityError>> SyncAuthority::publish_surface(
    core::PluginNameV1, core::PublishSurfaceRequestV1) {
  co_return std::unexpected(SurfaceAuthorityError::authority_stopped());
}

rt::Task<std::expected<void, SyncAuthorityError>> SyncAuthority::close_surfaces() {
  co_return std::unexpected(SyncAuthorityError::stopped());
}

rt::Task<std::expected<std::uint64_t, SyncAuthorityError>> SyncAuthority::publish_turn_started(core::PromptId) {
  co_return std::unexpected(SyncAuthorityError::stopped());
}

rt::Task<std::expected<std::optional<core::SyncRecordV1>, SyncAuthorityError>> SyncAuthority::publish_turn_outcome(
    core::PromptId, bool, std::optional<std::string>) {
  co_return std::unexpected(SyncAuthorityError::stopped());
}

rt::Task<std::expected<std::optional<core::SyncRecordV1>, SyncAuthorityError>> SyncAuthority::publish_slot_released() {
  co_return std::unexpected(SyncAuthorityError::stopped());
}

rt::Task<std::expected<TurnCancelOutcome, SyncAuthorityError>> SyncAuthority::request_turn_cancel(
    std::optional<core::PromptId>, std::optional<std::uint64_t>) {
  co_return std::unexpected(SyncAuthorityError::stopped());
}

rt::Task<std::expected<core::RevisionString, SyncAuthorityError>> SyncAuthority::install_snapshot_reset_window(
    core::SessionSyncSnapshotV1) {
  co_return std::unexpected(SyncAuthorityError::stopped());
}

rt::Task<std::expected<std::vector<SharedSyncRecord>, SyncAuthorityError>> SyncAuthority::replay(
    std::optional<std::string>) {
  co_return std::unexpected(SyncAuthorityError::stopped());
}

rt::Task<std::expected<OperationReservation, SyncAuthorityError>> SyncAuthority::reserve_operation(
    core::ClientOperationContextV1, std::string) {
  co_return std::unexpected(SyncAuthorityError::stopped());
}

rt::Task<std::expected<core::ClientOperationResultV1, SyncAuthorityError>> SyncAuthority::complete_operation(
    core::ClientOperationContextV1, std::string, core::ClientOperationResultV1) {
  co_return std::unexpected(SyncAuthorityError::stopped());
}

rt::Task<std::expected<core::ClientOperationResultV1, SyncAuthorityError>> SyncAuthority::wait_operation(
    core::ClientOperationContextV1, std::string) {
  co_return std::unexpected(SyncAuthorityError::stopped());
}

rt::Task<std::expected<void, SyncAuthorityError>> SyncAuthority::abort_operation(core::ClientOperationContextV1,
                                                                                 std::string) {
  co_return std::unexpected(SyncAuthorityError::stopped());
}

SyncAuthority::AbortHandOff SyncAuthority::try_send_abort_operation(const core::ClientOperationContextV1&,
                                                                  const std::string&) {
  return AbortHandOff::full;
}

rt::Task<std::expected<PermissionWithdrawalPermit, SyncAuthorityError>> SyncAuthority::reserve_permission_withdrawal(
    core::SyncRecordKindV1::InterrogativeWithdrawn) {
  co_return std::unexpected(SyncAuthorityError::stopped());
}

std::optional<rt::broadcast::Receiver<SharedSyncRecord>> SyncAuthority::subscribe() { return std::nullopt; }

}  // namespace ow::daemon::sync
