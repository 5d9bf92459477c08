// The background tasks and the shutdown pieces on the runtime's virtual clock: the heartbeat,
// the start-up context delivery, a send that the shutdown interrupts, join classification, the
// graceful-shutdown future and the clean-up of a failed start-up.
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/history/path_registry.hpp"
#include "daemon/serve/background_tasks.hpp"
#include "daemon/serve/shutdown.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/rt.hpp"
#include "session_history/lock.hpp"
#include "session_history/store.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::serve::lifecycle_test {
namespace {

using namespace std::chrono_literals;
using session_history::testing::TempDir;

rt::Task<void> heartbeat_rows(rt::ManualClock* clock) {
  auto [events, received] = rt::mpsc::channel<core::DaemonEvent>(4);
  auto [shutdown, ignored] = rt::watch::channel(false);
  auto cell = std::make_shared<std::atomic<std::int64_t>>(0);
  auto beat = rt::spawn(heartbeat_task(events, cell, "0k3a9z-amber", shutdown.subscribe(), 10s), "heartbeat");
  co_await rt::sleep(9s);
  EXPECT_EQ(cell->load(), 0) << "the first beat comes one period after the start";
  auto first = co_await received.recv();
  EXPECT_TRUE(first && std::holds_alternative<core::DaemonEvent::Heartbeat>(first->v));
  EXPECT_EQ(cell->load(), heartbeat_nanos(clock->utc_now()));
  base::log::Capture logs;
  (void)shutdown.send(true);
  co_await beat.join();
  EXPECT_EQ(logs.lines_with_message("heartbeat task shutting down").size(), 1u);
}

TEST(Heartbeat, BeatsEveryPeriodIntoTheCellAndTheEventChannelUntilShutdown) {
  rt::TestRuntime rt;
  rt.block_on(heartbeat_rows(&rt.clock()));
  EXPECT_EQ(heartbeat_nanos(std::chrono::system_clock::time_point{}), 0);
}

rt::Task<void> full_channel_then_shutdown() {
  auto [events, received] = rt::mpsc::channel<core::DaemonEvent>(1);
  auto [shutdown, rx] = rt::watch::channel(false);
  core::DaemonEvent first(core::DaemonEvent::JobPromoted{"job_0", std::nullopt});
  EXPECT_EQ(co_await send_unless_shutdown(events, first, &rx), SendOutcome::sent);
  auto blocked = rt::spawn(send_unless_shutdown(events, first, &rx), "blocked-send");
  co_await rt::sleep(1s);
  EXPECT_FALSE(blocked.is_finished()) << "waits for room";
  (void)shutdown.send(true);
  auto outcome = co_await blocked.join();
  EXPECT_EQ(*outcome, SendOutcome::shutdown);
  auto only = received.try_recv();
  EXPECT_TRUE(only.has_value());
  EXPECT_FALSE(received.try_recv().has_value()) << "the abandoned send delivered nothing";
}

TEST(SendUnlessShutdown, AFullChannelGivesWayToTheShutdownSignal) {
  rt::TestRuntime rt;
  rt.block_on(full_channel_then_shutdown());
}

rt::Task<void> delivery_rows() {
  auto [events, received] = rt::mpsc::channel<core::DaemonEvent>(8);
  // The channel's own first receiver is dropped: nobody subscribes until the test does.
  dispatch::EnvelopeSender broadcast = rt::broadcast::channel<dispatch::SharedEnvelope>(16).first;
  auto [shutdown, rx] = rt::watch::channel(false);
  {
    base::log::Capture logs;
    std::vector<StartupContextEntry> two{{"/a/AGENTS.md", "h1"}, {"/b/AGENTS.md", "h2"}};
    rt::watch::Receiver<bool> stop = shutdown.subscribe();
    co_await startup_context_delivery(two, events, broadcast, stop);
    const auto dropped = logs.lines_with_message("startup context events: no SSE subscriber within deadline; dropping");
    EXPECT_EQ(dropped.size(), 1u);
    if (!dropped.empty()) {
      EXPECT_NE(dropped[0].find("\"count\":2"), std::string::npos) << dropped[0];
    }
    EXPECT_FALSE(received.try_recv().has_value());
  }
  {
    auto subscriber = broadcast.subscribe();
    std::vector<StartupContextEntry> one{{"/a/AGENTS.md", "h1"}};
    rt::watch::Receiver<bool> stop = shutdown.subscribe();
    co_await startup_context_delivery(one, events, broadcast, stop);
    auto sent = received.try_recv();
    const auto* loaded = sent ? std::get_if<core::DaemonEvent::ContextLoaded>(&sent->v) : nullptr;
    EXPECT_NE(loaded, nullptr);
    if (loaded) {
      EXPECT_EQ(loaded->path, "/a/AGENTS.md");
      EXPECT_EQ(loaded->hash, "h1");
    }
  }
}

TEST(StartupContextDelivery, DeliversToTheFirstSubscriberOrDropsAfterTheDeadline) {
  rt::TestRuntime rt;
  rt.block_on(delivery_rows());
}

rt::Task<void> park(rt::Notify* never) { co_await never->wait(); }
rt::Task<void> fail_loudly(bool fail) {
  if (fail) throw std::runtime_error("boom");
  co_return;
}
rt::Task<void> finish() { co_return; }

rt::Task<void> join_rows(rt::Notify* never) {
  auto done = rt::spawn(finish(), "done");
  auto joined = co_await done.join();
  EXPECT_EQ(classify_join_result(joined).text(), "completed");
  auto broken = rt::spawn(fail_loudly(true), "broken");
  auto broken_result = co_await broken.join();
  auto panicked = classify_join_result(broken_result);
  EXPECT_EQ(panicked.text(), "panicked");
  EXPECT_EQ(panicked.panic_message, "boom");
  auto parked = rt::spawn(park(never), "parked");
  auto late = co_await join_within(&parked, 5s);
  EXPECT_EQ(classify_timed_join_result(late).text(), "timed_out");
  parked.abort();
  auto aborted = co_await parked.join();
  EXPECT_EQ(classify_join_result(aborted).text(), "cancelled");
}

TEST(JoinOutcome, EveryWayATaskEnds) {
  rt::Notify never;
  rt::TestRuntime rt;
  rt.block_on(join_rows(&never));
}

std::shared_ptr<state::AppState> app_state(const TempDir& dir) {
  state::AppStateArgs args;
  args.context = state::SessionContext{*core::SessionId::parse("0k3a9z-amber"), dir.path(), "untitled",
                                       base::Timestamp{1'700'000'000, 0}};
  args.sessions_root = dir / "sessions";
  args.credential = std::make_shared<const std::string>("secret");
  args.selection.model = "m1";
  return state::new_with_context_and_routes(std::move(args)).state;
}

rt::Task<void> shutdown_by_the_watch(std::shared_ptr<state::AppState> app) {
  auto drained = app->events.events_drained->subscribe();
  DrainStarted started = std::make_shared<rt::OnceCell<rt::Instant>>();
  base::log::Capture logs;
  auto future = rt::spawn(graceful_shutdown_future(app, started), "graceful");
  co_await rt::sleep(1s);
  EXPECT_FALSE(future.is_finished()) << "waits for a trigger";
  (void)app->events.shutdown_sender->send(true);
  co_await future.join();
  EXPECT_EQ(logs.lines_with_message("shutdown: watch channel fired").size(), 1u);
  // No dispatch actor runs here: the barrier is reported and the drained signal still set.
  EXPECT_EQ(logs.lines_with_message("shutdown: dispatch drain barrier was unavailable").size(), 1u);
  EXPECT_EQ(logs.lines_with_message("shutdown: events drained signal sent").size(), 1u);
  EXPECT_TRUE(drained.borrow());
  EXPECT_TRUE(started->get() != nullptr);
  const auto mcp = logs.lines_with_message("shutdown: MCP teardown starting");
  EXPECT_EQ(mcp.size(), 1u);
  if (!mcp.empty()) {
    EXPECT_NE(mcp[0].find("\"mcp_server_count\":0"), std::string::npos);
  }
}

TEST(GracefulShutdown, ASendOnTheWatchRunsTheShutdownLikeASignal) {
  TempDir dir;
  auto app = app_state(dir);
  // The drain requests reach no actor: the receiver is dropped.
  (void)app->events.drain_request_receiver.with([](auto& slot) { return std::exchange(slot, std::nullopt); });
  rt::Runtime runtime({.worker_threads = 2});
  runtime.block_on(shutdown_by_the_watch(app));
}

rt::Task<void> failed_startup_cleanup(std::filesystem::path sessions, rt::Notify* never) {
  const core::SessionId id = *core::SessionId::parse("0k3a9z-amber");
  const auto roots = session_history::SessionStoreRoots::from_legacy_dir(sessions);
  std::filesystem::create_directories(roots.lock_path(id).parent_path());
  auto held = session_history::SessionStorageLock::try_acquire(roots.lock_path(id));
  EXPECT_TRUE(held.has_value());
  session_resume::ResumeSeedHandle seed{rt::spawn(park(never), "seed")};
  rt::JoinHandle<void> watched = seed.join;
  base::log::Capture logs;
  DaemonStartupError error{DaemonStartupError::ConfigResolution{"boom"}};
  std::optional<session_resume::ResumeSeedHandle> handed(std::move(seed));
  DaemonStartupError returned = co_await startup_failure_cleanup(error, sessions, id, std::move(handed));
  EXPECT_EQ(returned.display(), "config resolution: boom") << "handed back unchanged";
  EXPECT_EQ(logs.lines_with_message("startup failure cleanup: canonical storage lock not re-acquirable (startup-held or "
                                    "externally held); draining without it")
                .size(),
            1u);
  EXPECT_TRUE(watched.is_finished()) << "the seed task was aborted and awaited";
}

TEST(StartupFailureCleanup, AbortsTheSeedAndDrainsWithoutTheLockStartUpHolds) {
  TempDir dir;
  rt::Notify never;
  rt::Runtime runtime({.worker_threads = 2});
  runtime.block_on(failed_startup_cleanup(dir / "sessions", &never));
}

TEST(DispatchTimeoutDiagnostic, CountsWhatKeepsTheActorAlive) {
  auto [events, received] = rt::mpsc::channel<core::DaemonEvent>(4);
  auto held = events;   // a second strong sender
  auto [drained, drained_rx] = rt::watch::channel(false);
  auto broadcast = rt::broadcast::channel<dispatch::SharedEnvelope>(4);
  drained.send_replace(true);
  base::log::Capture logs;
  log_dispatch_timeout_diagnostic(*core::SessionId::parse("0k3a9z-amber"), 5000, events.downgrade(), drained_rx,
                                  broadcast.first);
  const auto lines = logs.lines_with_message("dispatch actor did not exit before timeout; aborting");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"session_id\":\"0k3a9z-amber\",\"timeout_ms\":5000,\"strong_sender_count\":2,"
                          "\"events_drained\":true,\"active_subscribers\":1"),
            std::string::npos)
      << lines[0];
}

rt::Task<void> scheduler_rows(std::shared_ptr<state::AppState> app) {
  {
    auto [shutdown, unused] = rt::watch::channel(false);
    auto [requests, received] = rt::mpsc::unbounded_channel<std::monostate>();
    auto task = rt::spawn(notification_drain_scheduler(app, shutdown.subscribe(), std::move(received)), "scheduler");
    (void)requests.send(std::monostate{});
    co_await rt::sleep(1s);
    EXPECT_FALSE(task.is_finished()) << "a request does not end it";
    base::log::Capture logs;
    { auto gone = std::move(shutdown); }
    co_await task.join();
    EXPECT_EQ(logs.lines_with_message("notification drain scheduler shutdown signal closed").size(), 1u);
  }
  {
    auto [shutdown, unused] = rt::watch::channel(false);
    auto [requests, received] = rt::mpsc::unbounded_channel<std::monostate>();
    auto task = rt::spawn(notification_drain_scheduler(app, shutdown.subscribe(), std::move(received)), "scheduler");
    { auto gone = std::move(requests); }
    base::log::Capture logs;
    co_await task.join();
    EXPECT_TRUE(logs.lines_with_message("notification drain scheduler shutdown signal closed").empty())
        << "a closed request channel ends it without a line";
  }
}

TEST(NotificationDrainScheduler, EndsWhenItsChannelOrTheShutdownSignalCloses) {
  TempDir dir;
  auto app = app_state(dir);
  rt::TestRuntime rt;
  rt.block_on(scheduler_rows(app));
}

}  // namespace
}  // namespace ow::daemon::serve::lifecycle_test
