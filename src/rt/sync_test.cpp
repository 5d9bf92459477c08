#include "rt/locked.hpp"
#include "rt/mutex.hpp"
#include "rt/notify.hpp"
#include "rt/once_cell.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"
#include "rt/single_flight.hpp"
#include "rt/snapshot.hpp"
#include "rt/time.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <atomic>
#include <vector>

namespace ow::rt {
namespace {

using namespace std::chrono_literals;

Task<bool> acquire_and_hold(Semaphore* sem, std::size_t n, Duration hold) {
  auto permit = co_await sem->acquire(n);
  if (!permit) co_return false;
  co_await sleep(hold);
  co_return true;
}

Task<void> semaphore_scenarios() {
  Semaphore sem(3);
  {
    auto two = sem.try_acquire(2);
    EXPECT_TRUE(two.has_value());
    EXPECT_EQ(sem.available_permits(), 1u);
    EXPECT_EQ(sem.try_acquire(2).error(), TryAcquireError::no_permits);
  }
  EXPECT_EQ(sem.available_permits(), 3u);  // dropping the permit freed it

  auto big = spawn(acquire_and_hold(&sem, 3, 1s));
  co_await yield_now();
  auto queued = spawn(acquire_and_hold(&sem, 2, 1s));
  co_await yield_now();
  // A waiter is queued: try_acquire must not jump ahead of it even though none are free anyway.
  EXPECT_EQ(sem.try_acquire(1).error(), TryAcquireError::no_permits);
  queued.abort();
  EXPECT_TRUE((co_await big.join()).value());
  EXPECT_FALSE((co_await queued.join()).has_value());
  EXPECT_EQ(sem.available_permits(), 3u);  // the aborted waiter took nothing

  auto waiting = spawn(acquire_and_hold(&sem, 4, 1s));
  co_await yield_now();
  sem.close();
  EXPECT_EQ((co_await waiting.join()).value(), false);
  EXPECT_EQ(sem.try_acquire(1).error(), TryAcquireError::closed);
}

TEST(Semaphore, PermitsAreFreedOnDropAndAbortedWaitersTakeNothing) {
  TestRuntime rt;
  rt.block_on(semaphore_scenarios());
}

Task<void> lock_and_record(const Mutex<std::vector<int>>* mutex, int id) {
  auto guard = co_await mutex->lock();
  guard->push_back(id);
  co_await sleep(1s);  // held across an await, which is what this mutex is for
}

Task<std::vector<int>> mutex_fifo() {
  Mutex<std::vector<int>> mutex;
  std::vector<JoinHandle<void>> tasks;
  {
    auto held = co_await mutex.lock();
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(spawn(lock_and_record(&mutex, i)));
      co_await yield_now();
    }
    EXPECT_FALSE(mutex.try_lock().has_value());
  }
  for (auto& task : tasks) co_await task.join();
  auto guard = mutex.try_lock();
  co_return **guard;
}

TEST(Mutex, WaitersGetTheLockInArrivalOrder) {
  TestRuntime rt;
  EXPECT_EQ(rt.block_on(mutex_fifo()), (std::vector<int>{0, 1, 2, 3, 4}));
}

Task<int> use_moved_guard(MutexGuard<int> guard) {
  co_await sleep(1s);
  *guard += 1;
  co_return *guard;
}

Task<void> owned_guard_moves_between_tasks() {
  Mutex<int> mutex(41);
  auto guard = co_await mutex.lock();
  auto other = spawn(use_moved_guard(std::move(guard)));
  EXPECT_FALSE(mutex.try_lock().has_value());
  EXPECT_EQ((co_await other.join()).value(), 42);
  EXPECT_EQ(**mutex.try_lock(), 42);
}

TEST(Mutex, OwnedGuardMayMoveToAnotherTask) {
  TestRuntime rt;
  rt.block_on(owned_guard_moves_between_tasks());
}

Task<void> wait_notified(Notify* notify, std::atomic<int>* woken) {
  co_await notify->wait();
  woken->fetch_add(1);
}

Task<void> notify_scenarios() {
  Notify notify;
  std::atomic<int> woken{0};
  // notify_one with nobody waiting stores one permit, not two.
  notify.notify_one();
  notify.notify_one();
  co_await notify.wait();
  auto late = spawn(wait_notified(&notify, &woken));
  co_await yield_now();
  EXPECT_EQ(woken.load(), 0);
  late.abort();
  co_await late.join();

  // notify_waiters wakes all current waiters and stores nothing for later ones.
  auto a = spawn(wait_notified(&notify, &woken));
  auto b = spawn(wait_notified(&notify, &woken));
  co_await yield_now();
  notify.notify_waiters();
  co_await a.join();
  co_await b.join();
  EXPECT_EQ(woken.load(), 2);
  auto after = notify.notified();
  EXPECT_FALSE(after.poll().has_value());

  // Arm before check: a Notified made before notify_waiters sees it even if polled later.
  auto armed = notify.notified();
  notify.notify_waiters();
  co_await armed.wait();
}

TEST(Notify, OnePermitIsStoredAndNotifyWaitersReachesOnlyCurrentWaiters) {
  TestRuntime rt;
  rt.block_on(notify_scenarios());
}

Task<int> slow_value(std::atomic<int>* calls, int value) {
  calls->fetch_add(1);
  co_await sleep(1s);
  co_return value;
}

Task<int> read_cell(OnceCell<int>* cell, std::atomic<int>* calls) {
  const int* value = co_await cell->get_or_init_async([calls] { return slow_value(calls, 7); });
  co_return *value;
}

Task<void> once_cell_scenarios() {
  OnceCell<int> cell;
  std::atomic<int> calls{0};
  auto a = spawn(read_cell(&cell, &calls));
  auto b = spawn(read_cell(&cell, &calls));
  EXPECT_EQ((co_await a.join()).value(), 7);
  EXPECT_EQ((co_await b.join()).value(), 7);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(cell.set(8));
  EXPECT_EQ(cell.get_or_init([] { return 9; }), 7);
}

TEST(OnceCell, InitialisesOnceForConcurrentCallers) {
  TestRuntime rt;
  rt.block_on(once_cell_scenarios());
}

Task<int> refresh(SingleFlight<std::string, int>* flight, std::atomic<int>* calls, std::string key) {
  co_return co_await flight->run(key, [calls] { return slow_value(calls, 5); });
}

Task<void> single_flight_scenarios() {
  SingleFlight<std::string, int> flight;
  std::atomic<int> calls{0};
  auto leader = spawn(refresh(&flight, &calls, "profile"));
  co_await yield_now();
  auto follower = spawn(refresh(&flight, &calls, "profile"));
  auto other_key = spawn(refresh(&flight, &calls, "other"));
  co_await yield_now();
  leader.abort();  // the run goes on for the follower
  EXPECT_FALSE((co_await leader.join()).has_value());
  EXPECT_EQ((co_await follower.join()).value(), 5);
  EXPECT_EQ((co_await other_key.join()).value(), 5);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(flight.in_flight(), 0u);
  EXPECT_EQ(co_await refresh(&flight, &calls, "profile"), 5);  // a finished run is not reused
  EXPECT_EQ(calls.load(), 3);
}

TEST(SingleFlight, ConcurrentCallersShareOneRunThatOutlivesItsStarter) {
  TestRuntime rt;
  rt.block_on(single_flight_scenarios());
}

TEST(Snapshot, ReadersKeepTheirSnapshotAcrossReplacement) {
  Snapshot<std::string> snapshot(std::string("v1"));
  auto before = snapshot.load();
  snapshot.store(std::string("v2"));
  EXPECT_EQ(*before, "v1");
  EXPECT_EQ(*snapshot.load(), "v2");
  EXPECT_EQ(*snapshot.update([](const std::string& s) { return s + "+"; }), "v2+");
}

TEST(Snapshot, ConcurrentUpdatesAreNotLost) {
  Snapshot<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) counter.update([](int v) { return v + 1; });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(*counter.load(), 4000);
}

TEST(Snapshot, CompareExchangeStoresOnlyOverTheValueItSaw) {
  Snapshot<int> value(1);
  auto seen = value.load();
  value.store(2);
  EXPECT_FALSE(value.compare_exchange(seen, std::make_shared<const int>(3)));
  EXPECT_EQ(*seen, 2);  // the newer value, to decide again from
  EXPECT_EQ(*value.load(), 2);
  EXPECT_TRUE(value.compare_exchange(seen, std::make_shared<const int>(3)));
  EXPECT_EQ(*value.load(), 3);
}

TEST(Locked, GivesAccessOnlyThroughACallback) {
  Locked<std::vector<int>> values;
  values.with([](std::vector<int>& v) { v.push_back(1); });
  EXPECT_EQ(values.with([](const std::vector<int>& v) { return v.size(); }), 1u);
  EXPECT_EQ(values.get(), std::vector<int>{1});
}

TEST(Locked, TryWithRunsOnlyWhenTheLockIsFree) {
  Locked<int> value(1);
  EXPECT_EQ(value.try_with([](int& v) { return ++v; }), std::optional<int>(2));
  EXPECT_TRUE(value.try_with([](int& v) { v = 5; }));
  // Held by another thread at that instant: nothing runs, nothing waits.
  std::promise<void> holding;
  std::promise<void> done;
  std::thread holder([&] {
    value.with([&](int&) {
      holding.set_value();
      done.get_future().wait();
    });
  });
  holding.get_future().wait();
  EXPECT_EQ(value.try_with([](int& v) { return v; }), std::nullopt);
  EXPECT_FALSE(value.try_with([](int& v) { v = 9; }));
  done.set_value();
  holder.join();
  EXPECT_EQ(value.get(), 5);
}

}  // namespace
}  // namespace ow::rt
