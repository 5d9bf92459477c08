#include "daemon/sync/inert_sync_authority.hpp"

#include "base/timestamp.hpp"

namespace ow::daemon::sync {
namespace {

SyncAuthorityError stopped() { return SyncAuthorityError{std::string(kSyncAuthorityStopped)}; }

}  // namespace

InertSyncAuthority::InertSyncAuthority()
    : epoch_(core::SyncEpochId::random()), lineage_(core::SyncLineageId::random()) {}

std::shared_ptr<SyncAuthority> InertSyncAuthority::start(const core::SessionId&, rt::mpsc::Sender<core::DaemonEvent>) {
  return std::make_shared<InertSyncAuthority>();
}

rt::Task<std::expected<core::SyncRecordV1, SyncAuthorityError>> InertSyncAuthority::append(
    core::SyncRecordKindV1 record) {
  if (stopped_.load()) co_return std::unexpected(stopped());
  core::SyncRecordV1 committed;
  committed.revision = core::RevisionString::from_counter(revision_.fetch_add(1) + 1);
  committed.lineage = lineage_;
  committed.emitted_at = base::now_utc();
  committed.record.v = std::move(record);
  co_return committed;
}

rt::Task<std::expected<core::SessionSyncSnapshotV1, SyncAuthorityError>> InertSyncAuthority::snapshot() {
  if (stopped_.load()) co_return std::unexpected(stopped());
  core::SessionSyncSnapshotV1 snapshot;
  snapshot.daemon_epoch = epoch_;
  snapshot.cursor = core::RevisionString::from_counter(revision_.load());
  co_return snapshot;
}

}  // namespace ow::daemon::sync
