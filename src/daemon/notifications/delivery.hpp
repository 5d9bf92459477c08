// A new notification reaches three places at once: the session's durable queue (and its side
// file), the clients watching the event stream, and the notification drain, which may start a
// turn for it. The context is built once at start-up; the job registry holds it behind its
// `AutoDrainContext` seam.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/goal/notification.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/session_resume/notification_store.hpp"
#include "rt/mpsc.hpp"
#include "rt/snapshot.hpp"
#include "rt/task.hpp"

namespace ow::daemon::notifications {

struct AutoDrainCtx {
  std::optional<std::size_t> cap;   // none: the queue is unbounded
  std::filesystem::path session_dir;
  // The state's auto-drain switch, held weakly so that the registry holding this context does
  // not keep the state alive; gone reads as off.
  std::weak_ptr<const rt::Snapshot<bool>> autodrain;
  std::shared_ptr<session_resume::NotificationQueue> queue;
  dispatch::EventSender events;
  // Wakes the drain scheduler; none: nothing starts a drain.
  std::optional<rt::mpsc::UnboundedSender<std::monostate>> drain_requests;
};

// Queues and persists, then announces `notification_queued` (waiting for room) and, while the
// switch is on, asks for one drain. A failed enqueue is logged and sends neither: the
// notification may still be queued in memory, where the next prompt or drain finds it.
rt::Task<void> enqueue_drain_and_emit(AutoDrainCtx ctx, core::Notification notification,
                                      std::optional<std::string> subagent_handle);

// The same for synchronous callers: blocks for the enqueue, never waits for room in the event
// channel (a full or closed one drops the event), and hands a failed enqueue back.
session_resume::NotificationsResult enqueue_drain_and_emit_blocking(const AutoDrainCtx& ctx, core::Notification notification,
                                                                    std::optional<std::string> subagent_handle);

// The job registry's hand-off for the main session's notifications.
class RegistryAutoDrain final : public jobs::AutoDrainContext {
 public:
  explicit RegistryAutoDrain(AutoDrainCtx ctx) : ctx_(std::move(ctx)) {}
  rt::Task<void> enqueue_drain_and_emit(core::Notification notification) override;

 private:
  AutoDrainCtx ctx_;
};

}  // namespace ow::daemon::notifications
