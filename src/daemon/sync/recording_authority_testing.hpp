// For tests: the stand-in authority that also remembers what it committed; `stop` plays a
// stopped actor, so every later append fails.
#pragma once

#include <vector>

#include "daemon/sync/inert_sync_authority.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::sync::testing {

class RecordingAuthority final : public SyncAuthority {
 public:
  rt::Task<std::expected<core::SyncRecordV1, SyncAuthorityError>> append(core::SyncRecordKindV1 record) override {
    core::SyncRecordKindV1 copy = record;
    auto committed = co_await inner_.append(std::move(copy));
    if (committed) records_.with([&](auto& all) { all.push_back(std::move(record)); });
    co_return committed;
  }
  rt::Task<std::expected<core::SessionSyncSnapshotV1, SyncAuthorityError>> snapshot() override {
    return inner_.snapshot();
  }
  core::SyncEpochId epoch() const override { return inner_.epoch(); }
  void stop() { inner_.stop(); }
  std::vector<core::SyncRecordKindV1> records() const { return records_.get(); }

 private:
  InertSyncAuthority inner_;
  rt::Locked<std::vector<core::SyncRecordKindV1>> records_;
};

}  // namespace ow::daemon::sync::testing
