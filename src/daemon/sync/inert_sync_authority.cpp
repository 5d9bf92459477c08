#include "daemon/sync/inert_sync_authority.hpp"

#include <algorithm>
#include <mutex>

#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::sync {

struct InertSyncAuthority::Core {
  core::SyncEpochId epoch = core::SyncEpochId::random();
  core::SyncLineageId lineage = core::SyncLineageId::random();
  std::atomic<std::uint64_t> revision{0};
  std::atomic<bool> stopped{false};
  rt::Semaphore permits{64};
  rt::broadcast::Sender<SharedSyncRecord> live{rt::broadcast::channel<SharedSyncRecord>(256).first};
  std::mutex mutex;
  std::uint64_t generation = 0;
  core::DaemonCatalogV1 baseline = core::DaemonCatalogV1::empty(epoch, core::RevisionString::from_counter(0));

  std::expected<SharedSyncRecord, SyncAuthorityError> commit(core::SyncRecordPayload record) {
    if (stopped.load()) return std::unexpected(SyncAuthorityError::stopped());
    auto committed = std::make_shared<core::SyncRecordV1>();
    committed->revision = core::RevisionString::from_counter(revision.fetch_add(1) + 1);
    committed->lineage = lineage;
    committed->emitted_at = base::Timestamp::from_system(rt::current_clock().utc_now());
    committed->record = std::move(record);
    SharedSyncRecord shared = std::move(committed);
    (void)live.send(shared);
    return shared;
  }
  std::expected<core::SyncRecordV1, SyncAuthorityError> commit_copy(core::SyncRecordKindV1 record) {
    auto committed = OW_TRY(commit(core::SyncRecordPayload{std::move(record)}));
    return *committed;
  }
  core::RevisionString cursor() const { return core::RevisionString::from_counter(revision.load()); }
};

namespace {

using Error = SyncAuthorityError;

}  // namespace

InertSyncAuthority::InertSyncAuthority() : core_(std::make_shared<Core>()) {}

std::shared_ptr<SyncAuthority> InertSyncAuthority::start(const core::SessionId&, rt::mpsc::Sender<core::DaemonEvent>) {
  return std::make_shared<InertSyncAuthority>();
}

core::SyncEpochId InertSyncAuthority::epoch() const { return core_->epoch; }

void InertSyncAuthority::stop() {
  core_->stopped.store(true);
  core_->permits.close();
}

rt::Task<std::expected<core::SyncRecordV1, Error>> InertSyncAuthority::append(core::SyncRecordKindV1 record) {
  co_return core_->commit_copy(std::move(record));
}

rt::Task<std::expected<core::SessionSyncSnapshotV1, Error>> InertSyncAuthority::snapshot() {
  if (core_->stopped.load()) co_return std::unexpected(Error::stopped());
  core::SessionSyncSnapshotV1 snapshot;
  snapshot.daemon_epoch = core_->epoch;
  snapshot.cursor = core_->cursor();
  co_return snapshot;
}

rt::Task<std::expected<core::DaemonCatalogV1, Error>> InertSyncAuthority::catalog_baseline() {
  if (core_->stopped.load()) co_return std::unexpected(Error::stopped());
  std::lock_guard lock(core_->mutex);
  co_return core_->baseline;
}

rt::Task<std::expected<std::optional<core::DaemonCatalogV1>, Error>> InertSyncAuthority::publish_catalog_change(
    core::DaemonCatalogV1 catalog, std::vector<std::string> domains) {
  using Result = std::expected<std::optional<core::DaemonCatalogV1>, Error>;
  if (core_->stopped.load()) co_return std::unexpected(Error::stopped());
  std::lock_guard lock(core_->mutex);
  catalog.daemon_epoch = core_->epoch;
  catalog.catalog_revision = core_->baseline.catalog_revision;
  if (catalog == core_->baseline) co_return Result(std::nullopt);
  catalog.catalog_revision = core::next_catalog_revision(core_->baseline.catalog_revision);
  std::ranges::sort(domains);
  domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
  OW_CO_TRY(std::ignore, core_->commit_copy(core::SyncRecordKindV1{
      core::SyncRecordKindV1::CatalogPublished{catalog.catalog_revision, std::move(domains)}}));
  core_->baseline = catalog;
  co_return Result(std::move(catalog));
}

rt::Task<std::expected<void, Error>> InertSyncAuthority::close_surfaces() {
  if (core_->stopped.load()) co_return std::unexpected(Error::stopped());
  co_return std::expected<void, Error>();
}

rt::Task<std::expected<std::uint64_t, Error>> InertSyncAuthority::publish_turn_started(core::PromptId prompt_id) {
  std::lock_guard lock(core_->mutex);
  const std::uint64_t generation = core_->generation == UINT64_MAX ? UINT64_MAX : core_->generation + 1;
  OW_CO_TRY(std::ignore, core_->commit_copy(core::SyncRecordKindV1{core::SyncRecordKindV1::TurnStarted{generation, prompt_id}}));
  core_->generation = generation;
  co_return generation;
}

// Without a projection no turn is ever active, so the turn requests never apply.
rt::Task<std::expected<std::optional<core::SyncRecordV1>, Error>> InertSyncAuthority::publish_turn_outcome(
    core::PromptId, bool, std::optional<std::string>) {
  if (core_->stopped.load()) co_return std::unexpected(Error::stopped());
  co_return std::optional<core::SyncRecordV1>();
}

rt::Task<std::expected<std::optional<core::SyncRecordV1>, Error>> InertSyncAuthority::publish_slot_released() {
  if (core_->stopped.load()) co_return std::unexpected(Error::stopped());
  co_return std::optional<core::SyncRecordV1>();
}

rt::Task<std::expected<TurnCancelOutcome, Error>> InertSyncAuthority::request_turn_cancel(
    std::optional<core::PromptId> prompt_id, std::optional<std::uint64_t> generation) {
  if (core_->stopped.load()) co_return std::unexpected(Error::stopped());
  co_return TurnCancelOutcome(TurnCancelStale{generation, std::move(prompt_id), core_->cursor()});
}

rt::Task<std::expected<core::RevisionString, Error>> InertSyncAuthority::install_snapshot_reset_window(
    core::SessionSyncSnapshotV1) {
  if (core_->stopped.load()) co_return std::unexpected(Error::stopped());
  co_return core_->cursor();
}

// Nothing is retained: only a cursor at the current revision is still complete.
rt::Task<std::expected<std::vector<SharedSyncRecord>, Error>> InertSyncAuthority::replay(
    std::optional<std::string> cursor) {
  using K = core::ClientProtocolError::Kind;
  if (core_->stopped.load()) co_return std::unexpected(Error::stopped());
  if (!cursor) co_return std::vector<SharedSyncRecord>();
  const auto revision = core::parse_decimal_u64(*cursor);
  const std::uint64_t current = core_->revision.load();
  if (!revision || *revision > current) co_return std::unexpected(Error::from(K::InvalidCursor));
  if (*revision < current) co_return std::unexpected(Error::from(K::CursorTooOld));
  co_return std::vector<SharedSyncRecord>();
}

rt::Task<std::expected<OperationReservation, Error>> InertSyncAuthority::reserve_operation(
    core::ClientOperationContextV1 context, std::string) {
  using K = core::ClientProtocolError::Kind;
  if (core_->stopped.load()) co_return std::unexpected(Error::stopped());
  if (context.daemon_epoch != core_->epoch) co_return std::unexpected(Error::from(K::EpochMismatch));
  core::ClientOperationResultV1 result;
  result.daemon_epoch = core_->epoch;
  result.operation = context.operation;
  result.status = core::KnownClientOperationStatus::in_progress;
  result.committed_cursor = core_->cursor();
  co_return OperationReservation{OperationReservation::Kind::reserved, std::move(result)};
}

rt::Task<std::expected<core::ClientOperationResultV1, Error>> InertSyncAuthority::complete_operation(
    core::ClientOperationContextV1 context, std::string, core::ClientOperationResultV1 result) {
  using K = core::ClientProtocolError::Kind;
  if (core_->stopped.load()) co_return std::unexpected(Error::stopped());
  if (context.daemon_epoch != core_->epoch) co_return std::unexpected(Error::from(K::EpochMismatch));
  result.daemon_epoch = core_->epoch;
  result.operation = context.operation;
  co_return result;
}

rt::Task<std::expected<core::ClientOperationResultV1, Error>> InertSyncAuthority::wait_operation(
    core::ClientOperationContextV1, std::string) {
  if (core_->stopped.load()) co_return std::unexpected(Error::stopped());
  co_return std::unexpected(Error::from(core::ClientProtocolError::Kind::OperationExpired));
}

rt::Task<std::expected<void, Error>> InertSyncAuthority::abort_operation(core::ClientOperationContextV1, std::string) {
  if (core_->stopped.load()) co_return std::unexpected(Error::stopped());
  co_return std::expected<void, Error>();
}

rt::Task<std::expected<PermissionWithdrawalPermit, Error>> InertSyncAuthority::reserve_permission_withdrawal(
    core::SyncRecordKindV1::InterrogativeWithdrawn withdrawal) {
  std::shared_ptr<Core> core = core_;
  auto permit = co_await core->permits.acquire();
  if (!permit) co_return std::unexpected(Error::stopped());
  // The stand-in commits at once, so a place is a direct call.
  auto slot = [core] {
    return PrioritySlot([core](SyncCommand command) {
      if (auto* append = std::get_if<SyncCommand::Append>(&command.v)) {
        (void)append->reply.send(core->commit(std::move(append->record)));
      }
    });
  };
  co_return PermissionWithdrawalPermit(slot(), slot(), std::move(withdrawal), std::move(*permit));
}

std::optional<rt::broadcast::Receiver<SharedSyncRecord>> InertSyncAuthority::subscribe() {
  return core_->live.subscribe();
}

}  // namespace ow::daemon::sync
