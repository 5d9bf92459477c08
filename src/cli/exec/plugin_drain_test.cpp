// exec's teardown closes surface publication within its deadline.
#include <gtest/gtest.h>

#include "cli/exec/plugin_drain.hpp"
#include "daemon/sync/production_sync_authority.hpp"
#include "rt/rt.hpp"

namespace ow::cli::exec::plugin_drain_test {
namespace {

using namespace std::chrono_literals;

core::PublishSurfaceRequestV1 panel() {
  return core::PublishSurfaceRequestV1{*core::SurfaceId::make("panel"),
                                       core::SurfaceSourceV1{core::SurfaceSourceV1::PluginHttp{"/panel"}}};
}

// An authority whose close is never answered.
class SilentAuthority final : public daemon::sync::SyncAuthority {
 public:
  rt::Task<std::expected<core::SyncRecordV1, daemon::sync::SyncAuthorityError>> append(core::SyncRecordKindV1) override {
    co_return std::unexpected(daemon::sync::SyncAuthorityError::stopped());
  }
  rt::Task<std::expected<core::SessionSyncSnapshotV1, daemon::sync::SyncAuthorityError>> snapshot() override {
    co_return std::unexpected(daemon::sync::SyncAuthorityError::stopped());
  }
  core::SyncEpochId epoch() const override { return epoch_; }
  rt::Task<std::expected<void, daemon::sync::SyncAuthorityError>> close_surfaces() override {
    (void)co_await never_.recv();
    co_return std::expected<void, daemon::sync::SyncAuthorityError>();
  }

 private:
  core::SyncEpochId epoch_ = core::SyncEpochId::random();
  std::pair<rt::oneshot::Sender<int>, rt::oneshot::Receiver<int>> channel_ = rt::oneshot::channel<int>();
  rt::oneshot::Receiver<int>& never_ = channel_.second;
};

rt::Task<void> closes_within_the_deadline() {
  auto [events, events_rx] = rt::mpsc::channel<core::DaemonEvent>(4);
  auto authority = daemon::sync::ProductionSyncAuthority::start(core::SessionId::random(), events);
  const rt::Instant deadline = rt::current_clock().now() + 2s;
  auto closed = co_await close_surfaces_before(authority, deadline);
  EXPECT_EQ(closed, std::nullopt);
  auto refused = co_await authority->publish_surface(*core::PluginNameV1::make("demo"), panel());
  EXPECT_FALSE(refused);
  if (!refused) { EXPECT_EQ(refused.error().display(), "surface dispatch is closed"); }

  authority->stop();
  auto stopped = co_await close_surfaces_before(authority, deadline);
  EXPECT_EQ(stopped, "failed to close Surface admission: sync authority stopped");

  auto silent = co_await close_surfaces_before(std::make_shared<SilentAuthority>(), deadline);
  EXPECT_EQ(silent, "timed out closing Surface admission; further publications may still be accepted");
  EXPECT_EQ(co_await close_surfaces_before(nullptr, deadline), std::nullopt);
}

TEST(ExecSurfaceClose, TheDrainClosesSurfacePublicationBeforeItsDeadline) {
  rt::TestRuntime rt;
  rt.block_on(closes_within_the_deadline());
}

}  // namespace
}  // namespace ow::cli::exec::plugin_drain_test
