#include "rt/broadcast.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ow::rt {
namespace {

using namespace std::chrono_literals;

// ---- mpsc ----

TEST(Mpsc, TrySendReportsFullAndClosedAndHandsTheValueBack) {
  auto [tx, rx] = mpsc::channel<std::string>(2);
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(tx.try_send("b"));
  auto full = tx.try_send("c");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(full.error().value, "c");
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_TRUE(tx.try_send("c"));  // receiving freed a slot
  rx.close();
  auto closed = tx.try_send("d");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is_closed());
  EXPECT_EQ(closed.error().value, "d");
  EXPECT_EQ(rx.try_recv().value(), "b");  // queued items survive close()
  EXPECT_EQ(rx.try_recv().value(), "c");
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::disconnected);
}

Task<void> last_sender_closes() {
  auto [tx, rx] = mpsc::channel<int>(4);
  auto weak = tx.downgrade();
  {
    auto clone = tx;
    EXPECT_EQ(weak.strong_count(), 2u);
    co_await clone.send(1);
  }
  co_await tx.send(2);
  { auto drop = std::move(tx); }
  EXPECT_EQ(weak.strong_count(), 0u);
  EXPECT_FALSE(weak.upgrade().has_value());
  EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
  EXPECT_EQ(co_await rx.recv(), std::optional<int>(2));
  EXPECT_EQ(co_await rx.recv(), std::nullopt);
}

TEST(Mpsc, LastStrongSenderClosesAndWeakSendersDoNotKeepItOpen) {
  TestRuntime rt;
  rt.block_on(last_sender_closes());
}

Task<std::optional<int>> receive_one(mpsc::Receiver<int>* rx) { co_return co_await rx->recv(); }

// The receiver parks before the last sender goes; dropping it must wake the receiver. The
// deadline only turns a missed wake-up into a failure instead of a hang.
Task<void> dropping_last_sender_wakes_parked_receiver() {
  auto [tx, rx] = mpsc::channel<int>(1);
  auto waiter = spawn(receive_one(&rx));
  co_await yield_now();
  { auto drop = std::move(tx); }
  auto outcome = co_await select_biased(waiter.on_join(), on_sleep(1h));
  if (outcome.index() != 0) {
    ADD_FAILURE() << "recv() still parked after the last sender was dropped";
    waiter.abort();
    (void)co_await waiter.join();
    co_return;
  }
  EXPECT_EQ(std::get<0>(outcome).value(), std::nullopt);
}

TEST(Mpsc, DroppingTheLastSenderWakesAParkedReceiver) {
  TestRuntime rt;
  rt.block_on(dropping_last_sender_wakes_parked_receiver());
}

Task<void> close_handle_ends_a_parked_receiver_while_senders_live() {
  auto [tx, rx] = mpsc::channel<int>(4);
  EXPECT_TRUE(tx.try_send(1));
  auto handle = rx.close_handle();
  EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
  auto waiter = spawn(receive_one(&rx));
  co_await yield_now();
  handle.close();  // from another task, with `tx` still alive
  EXPECT_EQ((co_await waiter.join()).value(), std::nullopt);
  auto refused = tx.try_send(2);
  EXPECT_TRUE(!refused && refused.error().is_closed());
}

TEST(Mpsc, CloseHandleEndsTheReceiverWhileSendersLive) {
  TestRuntime rt;
  rt.block_on(close_handle_ends_a_parked_receiver_while_senders_live());
}

Task<void> abort_recv_consumes_nothing() {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto waiter = spawn(receive_one(&rx));
  co_await yield_now();
  waiter.abort();
  auto outcome = co_await waiter.join();
  EXPECT_TRUE(!outcome && outcome.error().is_cancelled());
  EXPECT_TRUE(tx.send(7));
  EXPECT_EQ(rx.try_recv().value(), 7);
}

TEST(Mpsc, AbortWhileReceivingLeavesNothingConsumed) {
  TestRuntime rt;
  rt.block_on(abort_recv_consumes_nothing());
}

Task<bool> send_one(mpsc::Sender<int> tx, int value) { co_return (co_await tx.send(value)).has_value(); }

Task<void> abort_send_frees_its_place() {
  auto [tx, rx] = mpsc::channel<int>(1);
  co_await tx.send(1);
  auto blocked = spawn(send_one(tx, 2));
  auto queued = spawn(send_one(tx, 3));
  co_await yield_now();
  blocked.abort();
  co_await blocked.join();
  EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
  EXPECT_EQ((co_await queued.join()).value(), true);
  EXPECT_EQ(co_await rx.recv(), std::optional<int>(3));  // the aborted send left nothing behind
  EXPECT_EQ(tx.capacity(), 1u);
}

TEST(Mpsc, AbortWhileSendingSendsNothingAndPassesTheSlotOn) {
  TestRuntime rt;
  rt.block_on(abort_send_frees_its_place());
}

Task<std::vector<int>> senders_wait_in_order() {
  auto [tx, rx] = mpsc::channel<int>(1);
  co_await tx.send(0);
  std::vector<JoinHandle<bool>> senders;
  for (int i = 1; i <= 4; ++i) {
    senders.push_back(spawn(send_one(tx, i)));
    co_await yield_now();
  }
  std::vector<int> got;
  for (int i = 0; i <= 4; ++i) got.push_back((co_await rx.recv()).value());
  co_return got;
}

TEST(Mpsc, BlockedSendersProceedInArrivalOrder) {
  TestRuntime rt;
  EXPECT_EQ(rt.block_on(senders_wait_in_order()), (std::vector<int>{0, 1, 2, 3, 4}));
}

Task<void> permits_scenarios() {
  auto [tx, rx] = mpsc::channel<int>(2);
  {
    auto permit = co_await tx.reserve();
    EXPECT_TRUE(permit.has_value());
    EXPECT_EQ(tx.capacity(), 1u);
    auto second = tx.try_reserve();
    EXPECT_TRUE(second.has_value());
    EXPECT_EQ(tx.try_reserve().error(), mpsc::TryReserveError::full);
    std::move(*second).send(5);
  }
  EXPECT_EQ(tx.capacity(), 1u);  // the unused permit gave its slot back; 5 holds the other
  EXPECT_EQ(rx.try_recv().value(), 5);
  EXPECT_EQ(tx.capacity(), 2u);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE((co_await tx.reserve()).has_value());
  auto failed = co_await tx.send(9);
  EXPECT_TRUE(!failed && failed.error().value == 9);
  co_await tx.closed();
}

TEST(Mpsc, ReservedPermitsHoldASlotUntilUsedOrDropped) {
  TestRuntime rt;
  rt.block_on(permits_scenarios());
}

TEST(Mpsc, DroppingTheReceiverDropsQueuedItems) {
  auto [tx, rx] = mpsc::unbounded_channel<std::shared_ptr<int>>();
  auto item = std::make_shared<int>(1);
  EXPECT_TRUE(tx.send(item));
  EXPECT_EQ(item.use_count(), 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_FALSE(tx.send(item));
}

// ---- oneshot ----

Task<void> oneshot_scenarios() {
  {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_TRUE(tx.send(3));
    EXPECT_EQ((co_await rx.recv()).value(), 3);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(co_await rx.recv(), std::unexpected(Closed{}));
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    co_await tx.closed();
    EXPECT_EQ(tx.send(4), std::unexpected(4));
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_EQ(rx.try_recv(), std::unexpected(oneshot::TryRecvError::empty));
    rx.close();
    EXPECT_TRUE(tx.is_closed());
  }
}

TEST(Oneshot, DeliversOnceAndReportsEitherSideGone) {
  TestRuntime rt;
  rt.block_on(oneshot_scenarios());
}

// ---- broadcast ----

TEST(Broadcast, ReportsTheExactLagOnceThenContinuesWithTheOldestKept) {
  struct Case {
    int capacity;
    int sent;
    std::uint64_t lag;  // 0: none
    int first_after;
  };
  const Case cases[] = {{4, 4, 0, 0}, {4, 5, 1, 1}, {4, 10, 6, 6}, {1, 3, 2, 2}};
  for (const auto& c : cases) {
    auto [tx, rx] = broadcast::channel<int>(c.capacity);
    for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(tx.send(i));
    auto first = rx.try_recv();
    if (c.lag) {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error(), (broadcast::TryRecvError{broadcast::TryRecvError::Kind::lagged, c.lag}));
      first = rx.try_recv();
    }
    EXPECT_EQ(first.value(), c.first_after) << c.capacity << "/" << c.sent;
    for (int i = c.first_after + 1; i < c.sent; ++i) EXPECT_EQ(rx.try_recv().value(), i);
    EXPECT_EQ(rx.try_recv().error().kind, broadcast::TryRecvError::Kind::empty);
  }
}

Task<void> broadcast_subscribers() {
  auto [tx, first] = broadcast::channel<int>(8);
  EXPECT_EQ(tx.send(1).value(), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send(2).value(), 2u);
  EXPECT_EQ((co_await first.recv()).value(), 1);
  EXPECT_EQ((co_await first.recv()).value(), 2);
  EXPECT_EQ((co_await late.recv()).value(), 2);  // only what was sent after subscribing
  { auto gone = std::move(tx); }
  EXPECT_TRUE((co_await late.recv()).error().is_closed());
}

TEST(Broadcast, SubscribersSeeOnlyLaterValuesAndCloseWithTheLastSender) {
  TestRuntime rt;
  rt.block_on(broadcast_subscribers());
}

TEST(Broadcast, SendWithoutReceiversHandsTheValueBack) {
  auto [tx, rx] = broadcast::channel<int>(2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto sent = tx.send(5);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().value, 5);
}

// ---- watch ----

Task<void> watch_scenarios() {
  auto [tx, rx] = watch::channel<int>(0);
  EXPECT_EQ(rx.has_changed().value(), false);
  EXPECT_TRUE(tx.send(1));
  auto late = tx.subscribe();
  EXPECT_EQ(late.has_changed().value(), false);  // changes before subscribing do not count
  EXPECT_EQ(rx.has_changed().value(), true);
  EXPECT_TRUE(co_await rx.changed());
  EXPECT_EQ(rx.borrow(), 1);
  EXPECT_EQ(rx.has_changed().value(), false);

  EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
  EXPECT_EQ(rx.has_changed().value(), false);
  tx.send_modify([](int& v) { v += 10; });
  EXPECT_EQ(late.borrow_and_update(), 11);
  EXPECT_EQ(late.has_changed().value(), false);
  rx.mark_unchanged();
  EXPECT_EQ(rx.has_changed().value(), false);
  rx.mark_changed();
  EXPECT_EQ(rx.has_changed().value(), true);

  EXPECT_EQ(tx.send_replace(20), 11);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.has_changed(), std::unexpected(Closed{}));
  EXPECT_TRUE(co_await rx.changed());  // the unseen 20 first
  EXPECT_EQ(rx.borrow(), 20);
  EXPECT_EQ(co_await rx.changed(), std::unexpected(Closed{}));
}

TEST(Watch, ChangedCountsOnlyUnseenVersionsAndSenderDropCloses) {
  TestRuntime rt;
  rt.block_on(watch_scenarios());
}

Task<void> watch_send_without_receivers() {
  auto [tx, rx] = watch::channel<int>(0);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  co_await tx.closed();
  auto sent = tx.send(3);
  EXPECT_TRUE(!sent && sent.error().value == 3);
  EXPECT_EQ(tx.borrow(), 0);
  tx.send_replace(4);
  EXPECT_EQ(tx.borrow(), 4);
}

TEST(Watch, SendWithoutReceiversFailsButSendReplaceStores) {
  TestRuntime rt;
  rt.block_on(watch_send_without_receivers());
}

}  // namespace
}  // namespace ow::rt
