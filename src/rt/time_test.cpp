#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/signal.hpp"
#include "rt/time.hpp"
#include "rt/timeout.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace ow::rt {
namespace {

using namespace std::chrono_literals;

Task<Duration> long_sleeps() {
  auto start = current_clock().now();
  co_await sleep(600s);
  co_await sleep(10s);
  co_return current_clock().now() - start;
}

TEST(TestRuntime, JumpsVirtualTimeWhenNothingCanRun) {
  TestRuntime rt;
  EXPECT_EQ(rt.block_on(long_sleeps()), 610s);
  EXPECT_EQ(rt.clock().utc_now() - UtcTime(std::chrono::seconds(1'700'000'000)), 610s);
}

// A blocking job that finishes between the runtime's poll and its look at the pool has already
// queued its wake-up: time must not jump past the timer below before that wake-up runs.
Task<Duration> blocking_jobs_beside_a_timer(int jobs) {
  const auto start = current_clock().now();
  auto sleeper = spawn(sleep(3600s));
  for (int i = 0; i < jobs; ++i) {
    // A few microseconds of work, so that jobs end at every point of the runtime's loop.
    (void)co_await spawn_blocking([i] {
      volatile int spin = 0;
      for (int k = 0; k < (i % 64) * 50; ++k) spin = spin + 1;
    }).join();
  }
  sleeper.abort();
  co_return current_clock().now() - start;
}

TEST(TestRuntime, TimeStaysWhileAFinishedBlockingJobsWakeUpWaits) {
  TestRuntime rt;
  EXPECT_EQ(rt.block_on(blocking_jobs_beside_a_timer(20000)), Duration::zero());
}

Task<void> sleep_then_record(Duration d, int id, std::vector<int>* order) {
  co_await sleep(d);
  order->push_back(id);
}

Task<std::vector<int>> sleepers_wake_by_deadline() {
  std::vector<int> order;
  auto a = spawn(sleep_then_record(30s, 3, &order));
  auto b = spawn(sleep_then_record(10s, 1, &order));
  auto c = spawn(sleep_then_record(20s, 2, &order));
  co_await a.join();
  co_await b.join();
  co_await c.join();
  co_return order;
}

TEST(TestRuntime, SleepersWakeInDeadlineOrder) {
  TestRuntime rt;
  EXPECT_EQ(rt.block_on(sleepers_wake_by_deadline()), (std::vector<int>{1, 2, 3}));
}

Task<std::vector<Duration>> ticks(MissedTickBehavior behavior) {
  auto& clock = current_clock();
  auto start = clock.now();
  Interval interval(10s, behavior);
  std::vector<Duration> at;
  for (int i = 0; i < 5; ++i) {
    co_await interval.tick();
    at.push_back(clock.now() - start);
    if (i == 1) co_await sleep(25s);  // a slow iteration misses ticks
  }
  co_return at;
}

TEST(Interval, FirstTickIsImmediateAndMissedTicksFollowTheBehaviour) {
  struct Case {
    MissedTickBehavior behavior;
    std::vector<Duration> expected;
  };
  const Case cases[] = {
      {MissedTickBehavior::burst, {0s, 10s, 35s, 35s, 40s}},
      {MissedTickBehavior::delay, {0s, 10s, 35s, 45s, 55s}},
      {MissedTickBehavior::skip, {0s, 10s, 35s, 40s, 50s}},
  };
  for (const auto& c : cases) {
    TestRuntime rt;
    EXPECT_EQ(rt.block_on(ticks(c.behavior)), c.expected) << static_cast<int>(c.behavior);
  }
}

Task<int> value_after(Duration d, int value) {
  co_await sleep(d);
  co_return value;
}

Task<void> timeout_scenarios() {
  EXPECT_EQ((co_await timeout(5s, value_after(1s, 1))).value(), 1);
  auto start = current_clock().now();
  EXPECT_EQ(co_await timeout(5s, value_after(600s, 2)), std::unexpected(Elapsed{}));
  EXPECT_EQ(current_clock().now() - start, 5s);
  auto deadline_race = co_await select_biased(on_sleep(10s), on_sleep(2s));
  EXPECT_EQ(deadline_race.index(), 1u);
}

Task<void> set_after(Duration d, bool* flag) {
  co_await sleep(d);
  *flag = true;
}

// The child must be aborted at the deadline, not left running to its end.
Task<bool> child_ran_past_the_deadline() {
  bool flag = false;
  EXPECT_EQ(co_await timeout(5s, set_after(600s, &flag)), std::unexpected(Elapsed{}));
  co_await sleep(695s);
  co_return flag;
}

TEST(Timeout, AbortsTheChildAtTheDeadline) {
  TestRuntime rt;
  EXPECT_FALSE(rt.block_on(child_ran_past_the_deadline()));
}

// Marks, when the child's frame is destroyed, that the child has ended.
struct EndMark {
  bool* ended;
  ~EndMark() { *ended = true; }
};

Task<int> hold_until_aborted(bool* ended) {
  EndMark mark{ended};
  co_await sleep(600s);
  co_return 1;
}

// Right after a joined time-out the child has ended, so the caller may drop what it used.
Task<bool> child_ended_when_elapsed_returns() {
  bool ended = false;
  EXPECT_EQ(co_await timeout_joined(5s, hold_until_aborted(&ended)), std::unexpected(Elapsed{}));
  co_return ended;
}

TEST(Timeout, JoinedFormReturnsOnlyAfterTheAbortedChildHasEnded) {
  TestRuntime rt;
  EXPECT_TRUE(rt.block_on(child_ended_when_elapsed_returns()));
}

Task<void> joined_passes_results_through() {
  EXPECT_EQ((co_await timeout_joined(5s, value_after(1s, 7))).value(), 7);
  auto failing = []() -> Task<int> {
    co_await sleep(1s);
    throw std::runtime_error("child failed");
  };
  EXPECT_THROW((void)co_await timeout_joined(5s, failing()), std::runtime_error);
}

TEST(Timeout, JoinedFormPassesAValueOrAFailureThrough) {
  TestRuntime rt;
  rt.block_on(joined_passes_results_through());
}

TEST(Timeout, EndsWithElapsedAtTheDeadline) {
  TestRuntime rt;
  rt.block_on(timeout_scenarios());
}

TEST(Time, SaturatingDeadlineFallsBackTo24HoursThenStart) {
  Instant start(std::chrono::hours(1));
  EXPECT_EQ(saturating_deadline(start, 5s), start + 5s);
  EXPECT_EQ(saturating_deadline(start, Duration::max()), start + 24h);
  Instant late = Instant::max() - 1h;
  EXPECT_EQ(saturating_deadline(late, Duration::max()), late);
}

// The real clock's timer thread sleeps until the earliest deadline: an earlier timer added after
// a later one, and a cancelled earliest timer, must still wake the right sleepers. The gaps are
// wide so that a loaded machine cannot fire the cancelled one first.
Task<std::vector<int>> real_clock_scenario() {
  std::vector<int> order;
  auto latest = spawn(sleep_then_record(900ms, 2, &order));
  auto cancelled = spawn(sleep_then_record(300ms, 99, &order));
  auto earliest = spawn(sleep_then_record(600ms, 1, &order));
  co_await sleep(5ms);  // every sleeper above has armed its timer by now
  cancelled.abort();
  co_await earliest.join();
  co_await latest.join();
  co_await cancelled.join();
  co_return order;
}

TEST(SystemClock, WakesSleepersInDeadlineOrderAfterRearmsAndCancels) {
  Runtime runtime(RuntimeOptions{.flavor = RuntimeFlavor::current_thread});
  EXPECT_EQ(runtime.block_on(real_clock_scenario()), (std::vector<int>{1, 2}));
}

Task<bool> wait_for_interrupt(watch::Receiver<std::uint64_t> rx) {
  auto r = co_await select_biased(rx.on_changed(), on_sleep(30s));
  co_return r.index() == 0;
}

TEST(Signals, SigintArrivesAsAnEventAndSigpipeIsIgnored) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  EXPECT_EQ(raise(SIGPIPE), 0);  // ignored: the process goes on
  auto rx = listen(Signal::interrupt);
  ASSERT_TRUE(rx.has_value());
  auto waiter = runtime.spawn(wait_for_interrupt(std::move(*rx)));
  EXPECT_EQ(raise(SIGINT), 0);
  waiter.state()->wait_blocking();
  EXPECT_TRUE(waiter.try_join().value().value());
  restore_default_action(Signal::interrupt);
}

}  // namespace
}  // namespace ow::rt
