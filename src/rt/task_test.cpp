#include "rt/blocking.hpp"
#include "rt/join_set.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "base/try.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>

// ThreadSanitizer does not model the acquire fence in Asio's reference counts
// (asio/detail/atomic_count.hpp): the last executor copy released on one worker after another
// released its own looks like a race on the executor's heap block.
extern "C" const char* __tsan_default_suppressions() { return "race:shared_target_executor\n"; }

namespace ow::rt {
namespace {

using namespace std::chrono_literals;

Task<int> add_later(int a, int b) {
  co_await sleep(1s);
  co_return a + b;
}

Task<int> fail_later() {
  co_await sleep(1ms);
  throw std::runtime_error("boom");
}

Task<int> wait_forever() {
  co_await sleep(24h * 365);
  co_return 0;
}

Task<int> catch_everything_then_return() {
  std::exception_ptr error;
  try {
    co_await sleep(1h);
  } catch (...) {
    error = std::current_exception();
  }
  rethrow_if_cancellation(error);
  co_return 1;
}

enum class Outcome { completed, cancelled, panicked };

Outcome classify(const JoinResult<int>& result) {
  if (result) return Outcome::completed;
  return result.error().is_panic() ? Outcome::panicked : Outcome::cancelled;
}

Task<JoinResult<int>> run_and_maybe_abort(Task<int> body, bool abort) {
  auto handle = spawn(std::move(body));
  co_await sleep(10ms);
  if (abort) handle.abort();
  co_return co_await handle.join();
}

// The coroutine forms of the try macro, on the gcc 12 traps: the awaited result is named in the
// frame before it is tested, values with heap storage survive later suspensions, and a task
// aborted while it holds them frees them once.
struct WideError {
  std::string text;
  static WideError from(const std::string& lower) { return {"wide: " + lower}; }
};

Task<std::expected<std::string, std::string>> text_later(bool ok, std::string text) {
  co_await sleep(1ms);
  if (!ok) co_return std::unexpected("no " + text + std::string(40, '.'));
  co_return text + std::string(40, '!');
}

Task<std::expected<void, std::string>> check_later(bool ok) {
  co_await sleep(1ms);
  if (!ok) co_return std::unexpected(std::string("check failed") + std::string(40, '.'));
  co_return std::expected<void, std::string>();
}

Task<std::expected<std::string, std::string>> joined(bool first, bool check, bool second) {
  const std::string first_name = "first";
  OW_CO_TRY(std::string a, co_await text_later(first, first_name));
  co_await sleep(1ms);
  OW_CO_TRY(std::ignore, co_await check_later(check));
  const std::string second_name = "second";
  OW_CO_TRY(const auto& b, co_await text_later(second, second_name));
  co_await sleep(1ms);
  co_return a.substr(0, 5) + "+" + b.substr(0, 6);
}

Task<std::expected<std::string, WideError>> widened(bool ok) {
  const std::string name = "mapped";
  OW_CO_TRY_MAP(auto text, co_await text_later(ok, name), WideError::from);
  co_return text.substr(0, 6);
}

Task<std::string> answered(bool ok) {
  const std::string name = "answer";
  OW_CO_TRY_OR(auto text, co_await text_later(ok, name), "answered " + error.substr(0, 9));
  co_return text.substr(0, 6);
}

TEST(CoroutineTry, PassesTheFirstErrorOnAndKeepsValuesAcrossSuspensions) {
  struct Row {
    bool first, check, second;
    std::expected<std::string, std::string> expected;
  };
  const std::string dots(40, '.');
  const Row rows[] = {
      {true, true, true, "first+second"},
      {false, true, true, std::unexpected("no first" + dots)},
      {true, false, true, std::unexpected("check failed" + dots)},
      {true, true, false, std::unexpected("no second" + dots)},
  };
  Runtime runtime;
  for (const Row& row : rows) {
    EXPECT_EQ(runtime.block_on(joined(row.first, row.check, row.second)), row.expected)
        << row.first << row.check << row.second;
  }
  EXPECT_EQ(*runtime.block_on(widened(true)), "mapped");
  EXPECT_EQ(runtime.block_on(widened(false)).error().text, "wide: no mapped" + dots);
  EXPECT_EQ(runtime.block_on(answered(true)), "answer");
  EXPECT_EQ(runtime.block_on(answered(false)), "answered no answer");
}

Task<std::expected<std::string, std::string>> held_then_waits() {
  const std::string name = "held";
  OW_CO_TRY(std::string held, co_await text_later(true, name));
  co_await sleep(24h);
  co_return held;
}

Task<bool> abort_while_holding() {
  auto handle = spawn(held_then_waits());
  co_await sleep(20ms);
  handle.abort();
  auto joined_result = co_await handle.join();
  co_return !joined_result && joined_result.error().is_cancelled();
}

TEST(CoroutineTry, AnAbortedTaskFreesWhatItHeld) {
  Runtime runtime;
  EXPECT_TRUE(runtime.block_on(abort_while_holding()));
}

TEST(Task, JoinReportsHowTheTaskEnded) {
  struct Case {
    const char* name;
    Task<int> (*body)();
    bool abort;
    Outcome expected;
  };
  const Case cases[] = {
      {"returns", [] { return add_later(2, 3); }, false, Outcome::completed},
      {"throws", fail_later, false, Outcome::panicked},
      {"aborted while waiting", wait_forever, true, Outcome::cancelled},
      {"aborted, catches and rethrows", catch_everything_then_return, true, Outcome::cancelled},
  };
  for (const auto& c : cases) {
    TestRuntime rt;
    auto result = rt.block_on(run_and_maybe_abort(c.body(), c.abort));
    EXPECT_EQ(classify(result), c.expected) << c.name;
    if (c.expected == Outcome::completed) {
      EXPECT_EQ(*result, 5) << c.name;
    }
    if (c.expected == Outcome::panicked) {
      EXPECT_EQ(result.error().message, "boom") << c.name;
    }
  }
}

Task<void> abort_before_first_run() {
  std::atomic<bool> ran{false};
  auto handle = spawn(
      [](std::atomic<bool>* flag) -> Task<int> {
        flag->store(true);
        co_return 1;
      }(&ran));
  handle.abort();
  auto result = co_await handle.join();
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(!result && result.error().is_cancelled());
}

TEST(Task, AbortBeforeTheTaskStartedCancelsIt) {
  TestRuntime rt;
  rt.block_on(abort_before_first_run());
}

Task<void> abort_through_abort_handle() {
  auto handle = spawn(wait_forever());
  AbortHandle other = handle.abort_handle();
  co_await sleep(1s);
  EXPECT_FALSE(other.is_finished());
  other.abort();
  auto result = co_await handle.join();
  EXPECT_TRUE(other.is_finished());
  EXPECT_TRUE(!result && result.error().is_cancelled());
}

TEST(Task, AbortHandleCancelsWhileAnotherHoldsTheJoinHandle) {
  TestRuntime rt;
  rt.block_on(abort_through_abort_handle());
}

Task<std::vector<TaskId>> record_ids_across_awaits(int hops) {
  std::vector<TaskId> ids;
  for (int i = 0; i < hops; ++i) {
    ids.push_back(current_task_id().value_or(0));
    co_await sleep(1ms);
  }
  co_return ids;
}

TEST(Task, IdentityIsStableAcrossWorkerThreadsAndDistinctPerTask) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4});
  auto first = runtime.spawn(record_ids_across_awaits(20));
  auto second = runtime.spawn(record_ids_across_awaits(20));
  first.state()->wait_blocking();
  second.state()->wait_blocking();
  auto a = first.try_join().value().value();
  auto b = second.try_join().value().value();
  EXPECT_EQ(std::set<TaskId>(a.begin(), a.end()), std::set<TaskId>{first.id()});
  EXPECT_EQ(std::set<TaskId>(b.begin(), b.end()), std::set<TaskId>{second.id()});
  EXPECT_FALSE(current_task_id().has_value());
  EXPECT_TRUE(std::holds_alternative<std::thread::id>(current_context_id()));
}

Task<std::string> worker_thread_name() { co_return current_thread_name(); }

TEST(Runtime, WorkersCarryTheGivenName) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2, .thread_name = "ostrawind-runtime-worker"});
  auto handle = runtime.spawn(worker_thread_name());
  handle.state()->wait_blocking();
  EXPECT_EQ(handle.try_join().value().value(), "ostrawind-runtime-worker");
}

Task<bool> check_flavour() { co_return check_multi_thread_runtime(); }

TEST(Runtime, MultiThreadCheckRefusesOnlyTheCurrentThreadFlavour) {
  EXPECT_TRUE(check_multi_thread_runtime());  // no runtime at all
  Runtime multi(RuntimeOptions{.worker_threads = 1});
  EXPECT_TRUE(multi.block_on(check_flavour()));
  Runtime single(RuntimeOptions{.flavor = RuntimeFlavor::current_thread});
  EXPECT_FALSE(single.block_on(check_flavour()));
}

TEST(Runtime, BlockOnRethrowsTheTasksException) {
  Runtime runtime(RuntimeOptions{.flavor = RuntimeFlavor::current_thread});
  EXPECT_THROW(runtime.block_on(fail_later()), std::runtime_error);
}

TEST(Runtime, DroppingTheRuntimeCancelsItsUnfinishedTasks) {
  JoinHandle<int> handle;
  {
    Runtime runtime(RuntimeOptions{.worker_threads = 1});
    handle = runtime.spawn(wait_forever());
  }
  auto result = handle.try_join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is_cancelled());
}

Task<int> finish_after(Duration d, int value) {
  co_await sleep(d);
  if (value < 0) throw std::runtime_error("negative");
  co_return value;
}

Task<std::vector<int>> join_set_in_finish_order() {
  JoinSet<int> set;
  set.spawn(finish_after(3s, 3));
  set.spawn(finish_after(1s, 1));
  set.spawn(finish_after(2s, -2));
  auto aborted = set.spawn(finish_after(10s, 10));
  co_await sleep(2500ms);
  aborted.abort();
  std::vector<int> order;
  while (auto next = co_await set.join_next()) {
    if (*next) {
      order.push_back(**next);
    } else {
      order.push_back(next->error().is_panic() ? -100 : -200);
    }
  }
  co_return order;
}

TEST(JoinSet, YieldsOutcomesInTheOrderTasksFinish) {
  TestRuntime rt;
  EXPECT_EQ(rt.block_on(join_set_in_finish_order()), (std::vector<int>{1, -100, -200, 3}));
}

Task<void> drop_join_set_aborts(std::shared_ptr<std::atomic<int>> finished) {
  {
    JoinSet<int> set;
    for (int i = 0; i < 3; ++i) {
      set.spawn([](std::shared_ptr<std::atomic<int>> f) -> Task<int> {
        co_await sleep(1h);
        f->fetch_add(1);
        co_return 0;
      }(finished));
    }
    co_await sleep(1s);
  }
  co_await sleep(2h);
}

TEST(JoinSet, DestroyingTheSetAbortsItsTasks) {
  TestRuntime rt;
  auto finished = std::make_shared<std::atomic<int>>(0);
  rt.block_on(drop_join_set_aborts(finished));
  EXPECT_EQ(finished->load(), 0);
}

Task<void> blocking_scenarios() {
  auto ok = co_await spawn_blocking([] { return 6 * 7; }).join();
  EXPECT_EQ(ok.value(), 42);

  auto thrown = co_await spawn_blocking([]() -> int { throw std::runtime_error("disk"); }).join();
  EXPECT_TRUE(!thrown && thrown.error().is_panic());
  if (!thrown) {
    EXPECT_EQ(thrown.error().message, "disk");
  }
}

TEST(Blocking, ReturnsValuesAndReportsExceptions) {
  TestRuntime rt;
  rt.block_on(blocking_scenarios());
}

Task<bool> stop_waiting_for_blocking(std::shared_ptr<std::atomic<bool>> finished,
                                     oneshot::Receiver<int> release) {
  auto job = spawn_blocking([finished, release = std::make_shared<oneshot::Receiver<int>>(
                                            std::move(release))]() mutable {
    while (release->try_recv() == std::unexpected(oneshot::TryRecvError::empty)) {
      std::this_thread::sleep_for(1ms);
    }
    finished->store(true);
    return 1;
  });
  auto waiter = spawn([](JoinHandle<int> j) -> Task<int> {
    auto r = co_await j.join();
    co_return r.value_or(0);
  }(std::move(job)));
  for (int i = 0; i < 3; ++i) co_await yield_now();
  waiter.abort();
  auto abandoned = co_await waiter.join();
  co_return !abandoned && abandoned.error().is_cancelled();
}

TEST(Blocking, JobRunsToItsEndWhenTheCallerStopsWaiting) {
  TestRuntime rt;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto [release, on_release] = oneshot::channel<int>();
  EXPECT_TRUE(rt.block_on(stop_waiting_for_blocking(finished, std::move(on_release))));
  EXPECT_FALSE(finished->load());
  (void)release.send(1);
  for (int i = 0; i < 5000 && !finished->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished->load());
}

TEST(Blocking, PoolGrowsForConcurrentJobs) {
  std::atomic<int> running{0};
  std::atomic<bool> go{false};
  std::vector<JoinHandle<int>> jobs;
  for (int i = 0; i < 8; ++i) {
    jobs.push_back(spawn_blocking([&] {
      running.fetch_add(1);
      while (!go.load()) std::this_thread::sleep_for(1ms);
      return 0;
    }));
  }
  // All eight must be running at once, or this loop never ends (ctest's time-out catches it).
  while (running.load() < 8) std::this_thread::sleep_for(1ms);
  EXPECT_GE(blocking_pool_metrics().threads, 8u);
  go.store(true);
  for (auto& job : jobs) job.state()->wait_blocking();
}

}  // namespace
}  // namespace ow::rt
