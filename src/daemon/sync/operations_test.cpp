// Correlated client operations on the authority's state: windows, reservations, completion,
// waiting, aborting, expiry and the bounds.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "daemon/sync/operations.hpp"

namespace ow::daemon::sync::operations_test {
namespace {

using Result = core::ClientOperationResultV1;
using Status = core::KnownClientOperationStatus;

const base::Timestamp kNow{1'800'000'000, 0};

struct Fixture {
  AuthorityState state{core::SessionId::random(), core::SyncEpochId::random(), kNow};
  OperationWindow window = *ensure_operation_window(state, kNow);

  core::ClientOperationContextV1 context() const {
    return core::ClientOperationContextV1{state.epoch, window.token, core::ClientOperationId::new_v7()};
  }
};

std::string code_of(const auto& result) { return result ? "ok" : std::string(result.error().code()); }

Result completed(std::string outcome) {
  Result r;
  r.status = Status::completed;
  r.outcome = rl::Json(outcome);
  return r;
}

TEST(ClientOperations, ARepeatGetsTheStoredResultAndAnotherPayloadConflicts) {
  Fixture f;
  const auto ctx = f.context();
  auto first = reserve_operation(f.state, ctx, "fp", kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, OperationReservation::Kind::reserved);
  EXPECT_EQ(first->result.status, core::ClientOperationStatus(Status::in_progress));
  EXPECT_EQ(first->result.window_id, f.window.window_id);
  auto second = reserve_operation(f.state, ctx, "fp", kNow);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, OperationReservation::Kind::existing);
  EXPECT_EQ(second->result, first->result);
  EXPECT_EQ(code_of(reserve_operation(f.state, ctx, "other", kNow)), "operation_payload_conflict");
}

TEST(ClientOperations, OnlyTheCurrentWindowOfThisRunReserves) {
  Fixture f;
  const auto old_context = f.context();
  f.state.operation_window.reset();  // as a reset-window install does
  ASSERT_TRUE(ensure_operation_window(f.state, kNow));
  EXPECT_EQ(code_of(reserve_operation(f.state, old_context, "fp", kNow)), "operation_expired");

  Fixture other;
  auto foreign_epoch = other.context();
  EXPECT_EQ(code_of(reserve_operation(f.state, foreign_epoch, "fp", kNow)), "epoch_mismatch");
  auto foreign_token = other.context();
  foreign_token.daemon_epoch = f.state.epoch;
  EXPECT_EQ(code_of(reserve_operation(f.state, foreign_token, "fp", kNow)), "invalid_cursor");
  EXPECT_EQ(code_of(reserve_operation(f.state, f.context(), "fp", plus_seconds(kNow, 600))), "operation_expired")
      << "an expired window token";
}

TEST(ClientOperations, CompletionAfterTheWindowExpiredUntilTheSweepRemovesIt) {
  Fixture f;
  const auto ctx = f.context();
  ASSERT_TRUE(reserve_operation(f.state, ctx, "fp", kNow));
  auto late = complete_operation(f.state, ctx, "fp", completed("first"));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->operation, ctx.operation);
  auto repeated = complete_operation(f.state, ctx, "fp", completed("second"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->outcome, std::optional<rl::Json>(rl::Json("first"))) << "the first result stays";
  sweep_operations(f.state, plus_seconds(kNow, 600));
  EXPECT_EQ(code_of(complete_operation(f.state, ctx, "fp", completed("third"))), "operation_expired");
  EXPECT_EQ(f.state.operation_bytes, 0u);
}

TEST(ClientOperations, AParkedWaiterGetsTheResultWhenItIsStored) {
  Fixture f;
  const auto ctx = f.context();
  ASSERT_TRUE(reserve_operation(f.state, ctx, "fp", kNow));
  auto [tx, rx] = rt::oneshot::channel<AuthorityReply<Result>>();
  wait_operation(f.state, ctx, "fp", std::move(tx), kNow);
  EXPECT_EQ(rx.try_recv().error(), rt::oneshot::TryRecvError::empty);
  auto stored = complete_operation(f.state, ctx, "fp", completed("done"));
  ASSERT_TRUE(stored);
  auto woken = rx.try_recv();
  ASSERT_TRUE(woken && *woken);
  EXPECT_EQ(**woken, *stored);

  auto [late_tx, late_rx] = rt::oneshot::channel<AuthorityReply<Result>>();
  wait_operation(f.state, ctx, "fp", std::move(late_tx), kNow);
  auto at_once = late_rx.try_recv();
  ASSERT_TRUE(at_once && *at_once) << "a terminal operation answers at once";
}

TEST(ClientOperations, AbortWakesWaitersAndForgetsOnlyPendingOperations) {
  Fixture f;
  const auto ctx = f.context();
  ASSERT_TRUE(reserve_operation(f.state, ctx, "fp", kNow));
  auto [tx, rx] = rt::oneshot::channel<AuthorityReply<Result>>();
  wait_operation(f.state, ctx, "fp", std::move(tx), kNow);
  EXPECT_EQ(code_of(abort_operation(f.state, ctx, "other", kNow)), "operation_payload_conflict");
  ASSERT_TRUE(abort_operation(f.state, ctx, "fp", kNow));
  auto woken = rx.try_recv();
  ASSERT_TRUE(woken && !*woken);
  EXPECT_EQ((*woken).error().display(), "correlated operation was abandoned before completion");
  EXPECT_EQ((*woken).error().code(), "internal");
  EXPECT_EQ(f.state.operation_bytes, 0u);
  auto fresh = reserve_operation(f.state, ctx, "fp", kNow);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->kind, OperationReservation::Kind::reserved) << "an aborted key starts afresh";

  ASSERT_TRUE(complete_operation(f.state, ctx, "fp", completed("kept")));
  ASSERT_TRUE(abort_operation(f.state, ctx, "fp", kNow));
  auto kept = reserve_operation(f.state, ctx, "fp", kNow);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->kind, OperationReservation::Kind::existing);
  EXPECT_EQ(kept->result.outcome, std::optional<rl::Json>(rl::Json("kept")));
}

TEST(ClientOperations, ExpiryFailsPendingOperationsAndTheirWaiters) {
  Fixture f;
  const auto ctx = f.context();
  ASSERT_TRUE(reserve_operation(f.state, ctx, "fp", kNow));
  auto [tx, rx] = rt::oneshot::channel<AuthorityReply<Result>>();
  wait_operation(f.state, ctx, "fp", std::move(tx), kNow);
  sweep_operations(f.state, plus_seconds(kNow, 600));
  auto woken = rx.try_recv();
  ASSERT_TRUE(woken && *woken);
  EXPECT_EQ((*woken)->status, core::ClientOperationStatus(Status::failed));
  ASSERT_TRUE((*woken)->error);
  EXPECT_EQ((*woken)->error->code, "operation_expired");
  EXPECT_EQ(f.state.operations.size(), 1u) << "failed now, removed at a later sweep";
  sweep_operations(f.state, plus_seconds(kNow, 601));
  EXPECT_TRUE(f.state.operations.empty());
}

TEST(ClientOperations, The4097thTrackedOperationIsOverCapacity) {
  Fixture f;
  for (std::size_t i = 0; i < kMaxTrackedOperations; ++i) {
    ASSERT_TRUE(reserve_operation(f.state, f.context(), "fp", kNow)) << i;
  }
  auto over = reserve_operation(f.state, f.context(), "fp", kNow);
  EXPECT_EQ(code_of(over), "operation_capacity_exceeded");
  EXPECT_EQ(over.error().http_status(), 429);
  EXPECT_EQ(f.state.operations.size(), kMaxTrackedOperations);
}

}  // namespace
}  // namespace ow::daemon::sync::operations_test
