// Every correlated operation ends: a route's reservation guard aborts what the route could not
// complete, however its task went, and a parked duplicate's wait ends at the operation's expiry
// even when nothing sweeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "daemon/sync/inert_sync_authority.hpp"
#include "daemon/sync/operation_guard.hpp"
#include "daemon/sync/operations.hpp"
#include "daemon/sync/production_sync_authority.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::sync {
namespace {

using Result = core::ClientOperationResultV1;
using Reply = std::expected<Result, SyncAuthorityError>;
using Status = core::KnownClientOperationStatus;

// The actor, counting the aborts it is sent (awaited or not).
class CountingAuthority final : public SyncAuthority {
 public:
  explicit CountingAuthority(std::shared_ptr<ProductionSyncAuthority> inner) : inner_(std::move(inner)) {}
  rt::Task<std::expected<core::SyncRecordV1, SyncAuthorityError>> append(core::SyncRecordKindV1 record) override {
    return inner_->append(std::move(record));
  }
  rt::Task<std::expected<core::SessionSyncSnapshotV1, SyncAuthorityError>> snapshot() override {
    return inner_->snapshot();
  }
  core::SyncEpochId epoch() const override { return inner_->epoch(); }
  rt::Task<std::expected<OperationReservation, SyncAuthorityError>> reserve_operation(
      core::ClientOperationContextV1 context, std::string fingerprint) override {
    return inner_->reserve_operation(std::move(context), std::move(fingerprint));
  }
  rt::Task<Reply> complete_operation(core::ClientOperationContextV1 context, std::string fingerprint,
                                     Result result) override {
    return inner_->complete_operation(std::move(context), std::move(fingerprint), std::move(result));
  }
  rt::Task<Reply> wait_operation(core::ClientOperationContextV1 context, std::string fingerprint) override {
    return inner_->wait_operation(std::move(context), std::move(fingerprint));
  }
  rt::Task<std::expected<void, SyncAuthorityError>> abort_operation(core::ClientOperationContextV1 context,
                                                                    std::string fingerprint) override {
    ++aborts;
    return inner_->abort_operation(std::move(context), std::move(fingerprint));
  }
  AbortHandOff try_send_abort_operation(const core::ClientOperationContextV1& context,
                                        const std::string& fingerprint) override {
    ++aborts;
    return inner_->try_send_abort_operation(context, fingerprint);
  }

  std::atomic<int> aborts{0};

 private:
  std::shared_ptr<ProductionSyncAuthority> inner_;
};

Result completed() {
  Result r;
  r.status = Status::completed;
  r.outcome = rl::Json("done");
  return r;
}

// "completed", "failed: <error code>" or "error: <text>".
std::string describe(const Reply& reply) {
  if (!reply) return "error: " + reply.error().display();
  std::string status = rl::to_json(reply->status);
  status = status.substr(1, status.size() - 2);
  if (reply->error) return status + ": " + reply->error->code;
  return status;
}

rt::Task<core::ClientOperationContextV1> fresh_context(std::shared_ptr<SyncAuthority> authority) {
  auto snapshot = co_await authority->snapshot();
  EXPECT_TRUE(snapshot && snapshot->operation_window);
  co_return core::ClientOperationContextV1{authority->epoch(), snapshot->operation_window->token,
                                           core::ClientOperationId::new_v7()};
}

// A repeated request: finds the operation reserved and, once told to go on, waits for its result.
rt::Task<Reply> duplicate(std::shared_ptr<SyncAuthority> authority, core::ClientOperationContextV1 context,
                          rt::oneshot::Sender<bool> found, rt::oneshot::Receiver<int> go) {
  auto reserved = co_await authority->reserve_operation(context, "fp");
  const bool existing = reserved && reserved->kind == OperationReservation::Kind::existing;
  (void)found.send(existing);
  if (!existing) co_return Reply(std::unexpect, SyncAuthorityError{"the duplicate reserved"});
  if (!operation_pending(reserved->result)) co_return reserved->result;
  (void)co_await go.recv();
  co_return co_await authority->wait_operation(std::move(context), "fp");
}

rt::Task<std::string> reserve_again(std::shared_ptr<SyncAuthority> authority, core::ClientOperationContextV1 context) {
  auto again = co_await authority->reserve_operation(std::move(context), "fp");
  if (!again) co_return "error: " + again.error().display();
  co_return again->kind == OperationReservation::Kind::reserved ? "reserved" : "existing";
}

enum class DropAt { before_work, inside_work, after_complete };

rt::Task<void> work(rt::oneshot::Receiver<int>* never) { (void)co_await never->recv(); }

// The route: reserve through the guard, work, complete; it hangs at `drop_at` until dropped.
rt::Task<void> route(std::shared_ptr<SyncAuthority> authority, core::ClientOperationContextV1 context, DropAt drop_at,
                     rt::oneshot::Receiver<int> never, rt::oneshot::Sender<bool> reserved) {
  auto guarded = co_await reserve_guarded_operation(authority, std::move(context), "fp");
  const bool ours = guarded && guarded->guard.armed();
  (void)reserved.send(ours);
  if (!ours) co_return;
  if (drop_at == DropAt::before_work) (void)co_await never.recv();
  co_await rt::yield_now();
  if (drop_at == DropAt::inside_work) co_await work(&never);
  auto stored = co_await guarded->guard.complete(completed());
  EXPECT_TRUE(stored.has_value());
  (void)co_await never.recv();
}

rt::Task<void> settle() {
  for (int i = 0; i < 16; ++i) co_await rt::yield_now();
}

rt::Task<void> dropped_route(DropAt drop_at, std::string want_duplicate, std::string want_retry, int want_aborts) {
  auto authority = std::make_shared<CountingAuthority>(ProductionSyncAuthority::start(core::SessionId::random()));
  const auto context = co_await fresh_context(authority);
  auto [never_tx, never_rx] = rt::oneshot::channel<int>();
  auto [reserved_tx, reserved_rx] = rt::oneshot::channel<bool>();
  auto task = rt::spawn(route(authority, context, drop_at, std::move(never_rx), std::move(reserved_tx)));
  auto reserved = co_await reserved_rx.recv();
  EXPECT_TRUE(reserved && *reserved);
  auto [found_tx, found_rx] = rt::oneshot::channel<bool>();
  auto [go_tx, go_rx] = rt::oneshot::channel<int>();
  (void)go_tx.send(1);
  auto waiting = rt::spawn(duplicate(authority, context, std::move(found_tx), std::move(go_rx)));
  co_await settle();  // the duplicate is parked (or answered, once completed)
  task.abort();
  (void)co_await task.join();
  auto released = co_await waiting.join();
  EXPECT_TRUE(released.has_value());
  if (released) {
    EXPECT_EQ(describe(*released), want_duplicate);
  }
  EXPECT_EQ(co_await reserve_again(authority, context), want_retry);
  EXPECT_EQ(authority->aborts.load(), want_aborts);
}

TEST(OperationGuard, ARouteDroppedBeforeCompletingReleasesItsDuplicates) {
  const std::string abandoned = "error: correlated operation was abandoned before completion";
  struct Case {
    const char* name;
    DropAt drop_at;
    std::string duplicate;
    std::string retry;
    int aborts;
  };
  const Case cases[] = {
      {"before its work", DropAt::before_work, abandoned, "reserved", 1},
      {"inside an await of its work", DropAt::inside_work, abandoned, "reserved", 1},
      {"after complete", DropAt::after_complete, "completed", "existing", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::TestRuntime rt;
    rt.block_on(dropped_route(c.drop_at, c.duplicate, c.retry, c.aborts));
  }
}

rt::Task<std::vector<std::string>> guard_on_stopped(std::shared_ptr<SyncAuthority> authority,
                                                    std::function<void(SyncAuthority&)> stop) {
  base::log::Capture log;
  core::ClientOperationContextV1 context{authority->epoch(), {}, core::ClientOperationId::new_v7()};
  {
    OperationGuard guard(authority, context, "fp");
    stop(*authority);
  }
  co_await settle();
  co_return log.lines_with_message(kGuardAbortFailed);
}

TEST(OperationGuard, WithAStoppedAuthorityTheAbortFailsWithOneLogLine) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<SyncAuthority>()> make;
    std::function<void(SyncAuthority&)> stop;
  };
  const Case cases[] = {
      {"actor", [] { return std::shared_ptr<SyncAuthority>(ProductionSyncAuthority::start(core::SessionId::random())); },
       [](SyncAuthority& a) { static_cast<ProductionSyncAuthority&>(a).stop(); }},
      // No unawaited path: the abort goes to a task of its own.
      {"stand-in", [] { return std::shared_ptr<SyncAuthority>(std::make_shared<InertSyncAuthority>()); },
       [](SyncAuthority& a) { static_cast<InertSyncAuthority&>(a).stop(); }},
  };
  for (const Case& c : cases) {
    rt::TestRuntime rt;
    const auto lines = rt.block_on(guard_on_stopped(c.make(), c.stop));
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("sync authority stopped"), std::string::npos) << lines[0];
  }
}

// An idle authority: nothing reserves and nothing asks for a window, so nothing sweeps. The
// duplicate still ends at the window's expiry, not later.
rt::Task<void> wait_in_an_idle_authority(rt::ManualClock* clock) {
  auto authority = ProductionSyncAuthority::start(core::SessionId::random());
  const auto start = clock->utc_now();
  const auto context = co_await fresh_context(authority);
  auto reserved = co_await authority->reserve_operation(context, "fp");
  EXPECT_TRUE(reserved && reserved->kind == OperationReservation::Kind::reserved);
  // Bounded here too, so that a wait that never ends fails the test instead of hanging it.
  rt::Task<Reply> wait = authority->wait_operation(context, "fp");
  auto waited = co_await rt::timeout(std::chrono::hours(1), std::move(wait));
  EXPECT_TRUE(waited.has_value()) << "still waiting an hour later";
  if (!waited) co_return;
  EXPECT_EQ(describe(*waited), "failed: operation_expired");
  EXPECT_EQ(clock->utc_now() - start, std::chrono::seconds(kTokenLifetimeSeconds));
}

TEST(BoundedWait, AParkedDuplicateEndsAtTheWindowExpiry) {
  rt::TestRuntime rt;
  rt.block_on(wait_in_an_idle_authority(&rt.clock()));
}

// The actor on a current-thread runtime that runs only while the test drives it, so that
// commands queue up meanwhile; routes and duplicates run on runtimes of their own.
struct PausedActor {
  rt::Runtime actor_runtime{rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread}};
  std::shared_ptr<ProductionSyncAuthority> authority = actor_runtime.block_on(start_here());
  rt::Runtime others;

  static rt::Task<std::shared_ptr<ProductionSyncAuthority>> start_here() {
    co_return ProductionSyncAuthority::start(core::SessionId::random());
  }
  template <class T>
  T drive(rt::Task<T> task) {
    return actor_runtime.block_on(std::move(task));
  }
  // Waits until `free` places are left on the command channel.
  bool free_places(std::size_t free) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (authority->free_command_slots() != free) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

template <class T>
rt::Task<T> received(rt::oneshot::Receiver<T> rx) {
  auto value = co_await rx.recv();
  if (!value) throw std::runtime_error("the sender went away");
  co_return *value;
}
template <class T>
rt::Task<rt::JoinResult<T>> joined(rt::JoinHandle<T> handle) {
  co_return co_await handle.join();
}

rt::Task<void> append_one(std::shared_ptr<SyncAuthority> authority) {
  core::SyncRecordKindV1 record{core::SyncRecordKindV1::JobsChanged{1}};
  (void)co_await authority->append(std::move(record));
}

// Sets up a reserved operation with a parked duplicate; returns the route and the duplicate.
struct Parked {
  core::ClientOperationContextV1 context;
  rt::oneshot::Sender<int> never;
  rt::JoinHandle<void> route;
  rt::JoinHandle<Reply> duplicate;
};

Parked reserve_and_park(PausedActor& a, rt::Runtime& route_runtime) {
  const auto context = a.drive(fresh_context(a.authority));
  auto [never_tx, never_rx] = rt::oneshot::channel<int>();
  auto [reserved_tx, reserved_rx] = rt::oneshot::channel<bool>();
  auto task = route_runtime.spawn(
      route(a.authority, context, DropAt::inside_work, std::move(never_rx), std::move(reserved_tx)));
  EXPECT_TRUE(a.drive(received(std::move(reserved_rx))));
  auto [found_tx, found_rx] = rt::oneshot::channel<bool>();
  auto [go_tx, go_rx] = rt::oneshot::channel<int>();
  auto waiting = a.others.spawn(duplicate(a.authority, context, std::move(found_tx), std::move(go_rx)));
  EXPECT_TRUE(a.drive(received(std::move(found_rx))));
  // Only now, with the actor paused, the duplicate sends its wait: it stays queued.
  (void)go_tx.send(1);
  EXPECT_TRUE(a.free_places(kCommandCapacity - 1)) << "the duplicate's wait is queued";
  return Parked{context, std::move(never_tx), std::move(task), std::move(waiting)};
}

TEST(OperationGuard, WithTheCommandChannelFullTheAbortWaitsForRoom) {
  PausedActor a;
  Parked p = reserve_and_park(a, a.others);
  std::vector<rt::JoinHandle<void>> fillers;
  for (std::size_t i = 0; i + 1 < kCommandCapacity; ++i) fillers.push_back(a.others.spawn(append_one(a.authority)));
  ASSERT_TRUE(a.free_places(0));
  p.route.abort();
  (void)a.others.block_on(joined(std::move(p.route)));
  EXPECT_EQ(a.authority->free_command_slots(), 0u) << "the abort waits for room in a task of its own";
  auto released = a.drive(joined(std::move(p.duplicate)));
  ASSERT_TRUE(released);
  EXPECT_EQ(describe(*released), "error: correlated operation was abandoned before completion");
  EXPECT_EQ(a.drive(reserve_again(a.authority, p.context)), "reserved");
}

// The route's frame is destroyed with its runtime, without resuming: the guard goes with it.
TEST(OperationGuard, ARouteDroppedWithItsRuntimeReleasesItsDuplicates) {
  PausedActor a;
  auto route_runtime = std::make_unique<rt::Runtime>();
  Parked p = reserve_and_park(a, *route_runtime);
  route_runtime.reset();
  auto released = a.drive(joined(std::move(p.duplicate)));
  ASSERT_TRUE(released);
  EXPECT_EQ(describe(*released), "error: correlated operation was abandoned before completion");
  EXPECT_EQ(a.drive(reserve_again(a.authority, p.context)), "reserved");
}

// A request dropped while its reservation is still queued never learns that it owns the
// operation, so the actor does not keep it.
TEST(OperationGuard, AReservationWhoseRequesterStoppedWaitingIsNotKept) {
  PausedActor a;
  const auto context = a.drive(fresh_context(a.authority));
  auto gone = a.others.spawn(reserve_again(a.authority, context));
  ASSERT_TRUE(a.free_places(kCommandCapacity - 1));
  gone.abort();
  (void)a.others.block_on(joined(std::move(gone)));
  EXPECT_EQ(a.drive(reserve_again(a.authority, context)), "reserved");
}

}  // namespace
}  // namespace ow::daemon::sync
