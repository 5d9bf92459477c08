#include "daemon/notifications/delivery.hpp"

#include "base/log/log.hpp"

namespace ow::daemon::notifications {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::notifications";

core::DaemonEvent queued_event(core::Notification notification, std::optional<std::string> subagent_handle) {
  return core::DaemonEvent(rl::Box<core::DaemonEvent::NotificationQueued>(
      core::DaemonEvent::NotificationQueued{std::move(notification), std::move(subagent_handle)}));
}

// One wake-up for the drain scheduler while the switch is on; a closed channel is ignored.
void request_drain(const AutoDrainCtx& ctx) {
  const std::shared_ptr<const rt::Snapshot<bool>> autodrain = ctx.autodrain.lock();
  if (!autodrain || !*autodrain->load() || !ctx.drain_requests) return;
  (void)ctx.drain_requests->send(std::monostate{});
}

}  // namespace

rt::Task<void> enqueue_drain_and_emit(AutoDrainCtx ctx, core::Notification notification,
                                      std::optional<std::string> subagent_handle) {
  session_resume::QueuedNotification queued{notification, std::nullopt};
  auto enqueued = co_await session_resume::enqueue_and_persist(ctx.session_dir, ctx.queue, std::move(queued), ctx.cap);
  if (!enqueued) {
    OW_LOG_WARN(kTarget, "failed to persist notification queue after enqueue", {"err", enqueued.error().display()});
    co_return;
  }
  core::DaemonEvent event = queued_event(std::move(notification), std::move(subagent_handle));
  (void)co_await ctx.events.send(std::move(event));
  request_drain(ctx);
}

session_resume::NotificationsResult enqueue_drain_and_emit_blocking(const AutoDrainCtx& ctx, core::Notification notification,
                                                                    std::optional<std::string> subagent_handle) {
  session_resume::QueuedNotification queued{notification, std::nullopt};
  auto enqueued = session_resume::enqueue_and_persist_blocking(ctx.session_dir, ctx.queue, std::move(queued), ctx.cap);
  if (!enqueued) {
    OW_LOG_WARN(kTarget, "failed to persist notification queue after enqueue (blocking)", {"err", enqueued.error().display()});
    return enqueued;
  }
  (void)ctx.events.try_send(queued_event(std::move(notification), std::move(subagent_handle)));
  request_drain(ctx);
  return {};
}

rt::Task<void> RegistryAutoDrain::enqueue_drain_and_emit(core::Notification notification) {
  AutoDrainCtx ctx = ctx_;
  std::optional<std::string> none;
  co_await notifications::enqueue_drain_and_emit(std::move(ctx), std::move(notification), std::move(none));
}

}  // namespace ow::daemon::notifications
