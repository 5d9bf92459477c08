// For tests: the stand-in authority that also remembers what it committed and counts the aborts
// it was sent; `stop` plays a stopped actor, so every later append fails.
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
  rt::Task<std::expected<void, SyncAuthorityError>> abort_operation(core::ClientOperationContextV1 context,
                                                                    std::string fingerprint) override {
    aborts_.with([](auto& n) { ++n; });
    return inner_.abort_operation(std::move(context), std::move(fingerprint));
  }
  AbortHandOff try_send_abort_operation(const core::ClientOperationContextV1&, const std::string&) override {
    aborts_.with([](auto& n) { ++n; });
    return AbortHandOff::sent;
  }
  void stop() { inner_.stop(); }
  std::vector<core::SyncRecordKindV1> records() const { return records_.get(); }
  // Abort commands sent, awaited or not.
  std::size_t aborts() const { return aborts_.get(); }

 private:
  InertSyncAuthority inner_;
  rt::Locked<std::vector<core::SyncRecordKindV1>> records_;
  rt::Locked<std::size_t> aborts_{0};
};

}  // namespace ow::daemon::sync::testing
