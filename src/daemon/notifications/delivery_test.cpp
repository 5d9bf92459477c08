// Delivery against the real side file: what one enqueue sends (the event, the drain wake-up)
// by switch and sender, that a failed enqueue sends neither, and the blocking form with a full
// event channel.
#include "daemon/notifications/delivery.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/history/atomic_files.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::notifications {
namespace {

namespace sr = session_resume;

core::Notification note(std::string summary) {
  core::Notification n;
  n.id = core::NotificationId::new_v7();
  n.source = "job_1";
  n.summary = std::move(summary);
  n.timestamp = base::now_utc();
  return n;
}

struct Fixture {
  explicit Fixture(std::size_t event_capacity = 16) : events(rt::mpsc::channel<core::DaemonEvent>(event_capacity)) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<std::monostate>();
    drain_tx = std::move(tx);
    drain_rx.emplace(std::move(rx));
  }
  AutoDrainCtx ctx(bool with_sender = true) const {
    AutoDrainCtx c{std::nullopt, dir.path(), autodrain, queue, events.first, std::nullopt};
    if (with_sender) c.drain_requests = drain_tx;
    return c;
  }
  // Makes every write of the side file fail: a directory with an entry where it goes.
  void block_the_side_file() const { std::filesystem::create_directories(sr::notifications_sibling_path(dir.path()) / "x"); }
  std::size_t queued_events() {
    std::size_t n = 0;
    while (auto e = events.second.try_recv()) n += e->get_if<core::DaemonEvent::NotificationQueued>() ? 1 : 0;
    return n;
  }
  std::size_t drain_requests() {
    std::size_t n = 0;
    while (drain_rx->try_recv()) ++n;
    return n;
  }

  base::TempDir dir;
  std::shared_ptr<rt::Snapshot<bool>> autodrain = std::make_shared<rt::Snapshot<bool>>(true);
  std::shared_ptr<sr::NotificationQueue> queue = std::make_shared<sr::NotificationQueue>();
  std::pair<dispatch::EventSender, rt::mpsc::Receiver<core::DaemonEvent>> events;
  std::optional<rt::mpsc::UnboundedSender<std::monostate>> drain_tx;
  std::optional<rt::mpsc::Receiver<std::monostate>> drain_rx;
};

rt::Task<void> deliver(AutoDrainCtx ctx, core::Notification n) {
  std::optional<std::string> handle;
  co_await enqueue_drain_and_emit(std::move(ctx), std::move(n), std::move(handle));
}

TEST(Delivery, OneEnqueueSendsItsEventAndOneDrainRequestOnlyWhileTheSwitchIsOn) {
  struct Row {
    const char* name;
    bool blocking;
    bool switch_on;
    bool sender;
    bool write_fails;
    std::size_t queued, events, requests;
    const char* warning;
  };
  const Row rows[] = {
      {"switch on, sender present", false, true, true, false, 1, 1, 1, nullptr},
      {"switch off", false, false, true, false, 1, 1, 0, nullptr},
      {"no drain sender", false, true, false, false, 1, 1, 0, nullptr},
      {"the write fails", false, true, true, true, 1, 0, 0, "failed to persist notification queue after enqueue"},
      {"blocking, switch on", true, true, true, false, 1, 1, 1, nullptr},
      {"blocking, the write fails", true, true, true, true, 1, 0, 0,
       "failed to persist notification queue after enqueue (blocking)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::log::Capture logs;
    Fixture f;
    f.autodrain->store(row.switch_on);
    if (row.write_fails) f.block_the_side_file();
    const core::Notification n = note("job 1 completed (exit 0)");
    if (row.blocking) {
      const sr::NotificationsResult result = enqueue_drain_and_emit_blocking(f.ctx(row.sender), n, std::nullopt);
      EXPECT_EQ(result.has_value(), !row.write_fails);
    } else {
      rt::Runtime runtime;
      runtime.block_on(deliver(f.ctx(row.sender), n));
    }
    // A failed write leaves the entry in memory for the next prompt, but nobody is told.
    EXPECT_EQ(f.queue->snapshot().size(), row.queued);
    EXPECT_EQ(f.queued_events(), row.events);
    EXPECT_EQ(f.drain_requests(), row.requests);
    if (!row.write_fails) {
      EXPECT_EQ(sr::load_notification_queue_sibling(f.dir.path()), f.queue->snapshot());
    }
    if (row.warning) {
      const auto warned = logs.lines_with_message(row.warning);
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_NE(warned[0].find("\"err\":"), std::string::npos) << warned[0];
      EXPECT_NE(warned[0].find("ostrawind_daemon::notifications"), std::string::npos) << warned[0];
    }
  }
}

TEST(Delivery, TheBlockingFormDropsTheEventOfAFullChannelAndStillSucceeds) {
  Fixture f(1);
  ASSERT_TRUE(f.events.first.try_send(core::DaemonEvent(core::DaemonEvent::NotificationAutodrainSwitch{true})));
  EXPECT_TRUE(enqueue_drain_and_emit_blocking(f.ctx(), note("a"), std::nullopt));
  EXPECT_EQ(f.queued_events(), 0u);
  EXPECT_EQ(f.queue->snapshot().size(), 1u);
  EXPECT_EQ(f.drain_requests(), 1u);
}

TEST(Delivery, ASwitchWhoseStateIsGoneReadsAsOff) {
  Fixture f;
  AutoDrainCtx ctx = f.ctx();
  f.autodrain.reset();
  EXPECT_TRUE(enqueue_drain_and_emit_blocking(ctx, note("a"), std::nullopt));
  EXPECT_EQ(f.queued_events(), 1u);
  EXPECT_EQ(f.drain_requests(), 0u);
}

rt::Task<void> complete_job(std::shared_ptr<jobs::JobRegistry> registry, dispatch::EventSender events) {
  co_await registry->enqueue_job_completion_notification("job_4", 0, "done\n", 5, std::nullopt, events);
}

// The job registry with the delivery installed: a completion of the main session is announced
// once, asks for one drain and is written to the side file, through the delivery only.
TEST(Delivery, TheRegistryHandsTheSessionsNotificationsToTheDelivery) {
  Fixture f;
  const core::SessionId session = core::SessionId::random();
  auto registry = jobs::JobRegistry::new_with_max_concurrent_subagents(
      {f.events.first, f.queue, f.dir.path(), session, std::chrono::seconds(660), std::nullopt, std::nullopt});
  AutoDrainCtx ctx = f.ctx();
  ctx.session_dir = history::resolve_session_dir(f.dir.path(), session);
  registry->set_auto_drain_ctx(std::make_shared<RegistryAutoDrain>(ctx));
  rt::Runtime runtime;
  runtime.block_on(complete_job(registry, f.events.first));
  const auto queued = f.queue->snapshot();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].notification.summary, "job job_4 completed (exit 0)");
  EXPECT_EQ(sr::load_notification_queue_sibling(ctx.session_dir), queued);
  EXPECT_EQ(f.queued_events(), 1u);
  EXPECT_EQ(f.drain_requests(), 1u);
}

}  // namespace
}  // namespace ow::daemon::notifications
