// The stand-in authority the daemon runs until the authority actor exists: it answers as an
// authority without clients would (an empty snapshot, appends numbered from 1, nothing kept)
// and, once stopped, fails every request with "sync authority stopped".
#pragma once

#include <atomic>
#include <cstdint>

#include "daemon/sync/sync_authority.hpp"

namespace ow::daemon::sync {

class InertSyncAuthority final : public SyncAuthority {
 public:
  InertSyncAuthority();

  static std::shared_ptr<SyncAuthority> start(const core::SessionId& session_id,
                                              rt::mpsc::Sender<core::DaemonEvent> events);

  rt::Task<std::expected<core::SyncRecordV1, SyncAuthorityError>> append(core::SyncRecordKindV1 record) override;
  rt::Task<std::expected<core::SessionSyncSnapshotV1, SyncAuthorityError>> snapshot() override;
  core::SyncEpochId epoch() const override { return epoch_; }

  // Every later request fails as a stopped actor's would.
  void stop() { stopped_.store(true); }

 private:
  core::SyncEpochId epoch_;
  core::SyncLineageId lineage_;
  std::atomic<std::uint64_t> revision_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace ow::daemon::sync
