#include "daemon/agent_loop/stream_consumer/terminal_attempt.hpp"

#include <gtest/gtest.h>

#include "base/fs_seam.hpp"
#include "daemon/agent_loop/stream_consumer/testing/stream_consumer_testing.hpp"
#include "daemon/history/testing.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::agent_loop {
namespace {

using testing::ConsumerTest;

core::ProviderError server_error() {
  return core::ProviderError{core::ProviderError::Transport{"HTTP 500", core::TransportKind::other, std::nullopt}};
}

std::size_t routing_records(const std::vector<core::Message>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages) n += std::holds_alternative<core::Message::ModelRoutingV1>(m.value) ? 1 : 0;
  return n;
}

class RouteSwitchTest : public ConsumerTest {
 protected:
  void SetUp() override {
    ConsumerTest::SetUp();
    route_over_two_candidates(std::make_shared<rt::ManualClock>());
  }
  std::uint32_t position() const { return runner_->session.model_route->get()->snapshot_ref().route.current_position; }
};

TEST_F(RouteSwitchTest, AFailureThatMayNotMoveTheRouteEndsWithItsFallback) {
  struct Row {
    const char* name;
    core::RouteFailureOrigin origin;
    TerminalRecovery recovery;
  };
  const std::vector<Row> rows = {
      {"a retry is still available", core::RouteFailureOrigin::Provider, TerminalRecovery::RetryAvailable},
      {"not eligible", core::RouteFailureOrigin::Provider, TerminalRecovery::NotEligible},
      {"not the provider's failure", core::RouteFailureOrigin::Compaction, TerminalRecovery::RetriesExhausted},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = routing_records(on_disk());
    auto settled =
        block_on(terminal_attempt_result(runner_, terminal_attempt(*runner_, server_error(), row.origin, row.recovery)));
    drain_events();
    ASSERT_TRUE(settled);
    EXPECT_TRUE(std::holds_alternative<TerminalDisposition::Fallback>(settled->value));
    EXPECT_EQ(count_seen<core::DaemonEvent::ModelError>(), 1u);
    EXPECT_EQ(position(), 0u);
    EXPECT_EQ(routing_records(on_disk()), before);
    seen_.clear();
  }
}

TEST_F(RouteSwitchTest, AnAttemptClassifiedAtAnotherPositionIsRejected) {
  TerminalAttempt attempt =
      terminal_attempt(*runner_, server_error(), core::RouteFailureOrigin::Provider, TerminalRecovery::RetriesExhausted);
  runner_->session.model_route->with([](std::optional<model_routing::RouteStateV1>& state) {
    (void)state->advance_to(1, "another writer");
  });
  base::log::Capture logs;
  auto settled = block_on(terminal_attempt_result(runner_, std::move(attempt)));
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error(), TurnError::event_dispatch_failed());
  EXPECT_EQ(logs.lines_with_message("model route rejected terminal attempt provenance").size(), 1u);
  EXPECT_EQ(position(), 1u) << "the other writer's route stays";
}

TEST_F(RouteSwitchTest, AFailedRouteRecordPutsThePreviousRouteBack) {
  const model_routing::RouteStateV1 before = *runner_->session.model_route->get();
  base::log::Capture logs;
  history::testing::FaultyFileSystem seam({{history::testing::FsOp::fsync, "log.jsonl", 0, EIO}});
  std::expected<TerminalDisposition, TurnError> settled;
  {
    base::ScopedFileSystem installed(seam);
    settled = block_on(terminal_attempt_result(
        runner_, terminal_attempt(*runner_, server_error(), core::RouteFailureOrigin::Provider,
                                  TerminalRecovery::RetriesExhausted)));
  }
  drain_events();
  ASSERT_TRUE(settled);
  EXPECT_TRUE(std::holds_alternative<TerminalDisposition::Fallback>(settled->value));
  EXPECT_EQ(*runner_->session.model_route->get(), before) << "failures and cursor as they were";
  EXPECT_EQ(logs.lines_with_message("failed to persist model route transition").size(), 1u);
  EXPECT_EQ(count_seen<core::DaemonEvent::ModelError>(), 1u);
  EXPECT_EQ(runner_->model.model.name, main_runner()->model.model.name) << "the runner stays on its candidate";
}

TEST_F(RouteSwitchTest, AConcurrentWritersRouteSurvivesAFailedRecord) {
  const model_routing::RouteStateV1 previous = *runner_->session.model_route->get();
  model_routing::RouteStateV1 advanced = previous;
  (void)advanced.advance_to(1, "this writer");
  model_routing::RouteStateV1 other = previous;
  (void)other.advance_to(1, "another writer");
  (void)other.advance_to(0, "and back");
  runner_->session.model_route->set(other);
  base::log::Capture logs;
  history::testing::FaultyFileSystem seam({{history::testing::FsOp::fsync, "log.jsonl", 0, EIO}});
  std::expected<RouteCommit, TurnError> committed;
  {
    base::ScopedFileSystem installed(seam);
    committed = block_on(commit_route_advance(runner_, previous, runner_->session.model_route, advanced, server_error()));
  }
  ASSERT_TRUE(committed);
  EXPECT_EQ(*committed, RouteCommit::NotPersisted);
  EXPECT_EQ(*runner_->session.model_route->get(), other);
  EXPECT_EQ(
      logs.lines_with_message("skipped route-advance rollback: the shared slot holds a concurrent writer's advance").size(),
      1u);
}

TEST_F(RouteSwitchTest, WithoutAPendingSweepNothingIsWritten) {
  const std::size_t before = routing_records(on_disk());
  auto swept = block_on(commit_rate_limit_sweep_completion(
      runner_, core::ProviderError{core::ProviderError::RateLimited{std::nullopt}}));
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, SweepCommit::NoSweep);
  EXPECT_EQ(routing_records(on_disk()), before);
}

}  // namespace
}  // namespace ow::daemon::agent_loop
