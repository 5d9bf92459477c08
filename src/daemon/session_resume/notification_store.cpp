#include "daemon/session_resume/notification_store.hpp"

#include <boost/json.hpp>

#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "daemon/history/atomic_files.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::session_resume {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kNotificationStoreTarget = "ostrawind_daemon::notifications";
}

OW_RL_DEFINE(QueuedNotification,
  record<QueuedNotification>("QueuedNotification",
    field<&QueuedNotification::notification>("notification"),
    field<&QueuedNotification::metadata>("metadata")))

std::vector<QueuedNotification> load_notification_queue_sibling(const fs::path& session_dir) {
  const fs::path path = notifications_sibling_path(session_dir);
  auto bytes = base::read_file_nofollow(path);
  if (!bytes) {
    if (bytes.error().error_number != ENOENT)
      OW_LOG_WARN(kNotificationStoreTarget, "failed to read notifications sibling", {"err", bytes.error().display()},
                  {"path", path.string()});
    return {};
  }
  auto queue = rl::try_from_json<std::vector<QueuedNotification>>(*bytes);
  if (!queue) {
    OW_LOG_WARN(kNotificationStoreTarget, "failed to parse notifications sibling; starting empty", {"err", queue.error().display()},
                {"path", path.string()});
    return {};
  }
  return std::move(*queue);
}

std::string NotificationsError::display() const {
  switch (kind) {
    case Kind::io: return "notifications I/O failed at " + path.string() + ": " + cause;
    case Kind::serialization: return "notifications serialization failed at " + path.string() + ": " + cause;
    case Kind::task: return "notifications persistence task failed: " + cause;
    case Kind::lock_poisoned: return "notification queue lock poisoned";
    case Kind::history: return "notification history append failed: " + cause;
  }
  return {};
}

NotificationsResult persist_queue(const fs::path& session_dir, const std::vector<QueuedNotification>& entries) {
  const fs::path path = notifications_sibling_path(session_dir);
  auto text = rl::try_to_json(entries);
  if (!text) return std::unexpected(NotificationsError{NotificationsError::Kind::serialization, path, text.error().what()});
  if (auto written = history::write_atomic_bytes(path, *text, 0600); !written)
    return std::unexpected(NotificationsError{NotificationsError::Kind::io, path, written.error().display()});
  return {};
}

void scan_for_orphaned_notification(const std::vector<core::Message>& history) {
  if (history.empty() || !std::holds_alternative<core::Message::Notification>(history.back().value)) return;
  OW_LOG_WARN(kNotificationStoreTarget,
              "session history shows in-flight drain that did not clear the notification queue \u2014 sibling may "
              "replay the same notifications on the next /prompt turn (trailing Notification crash \u2014 user "
              "message never persisted)");
}

NotificationsResult enqueue_and_persist_sync(const fs::path& session_dir, NotificationQueue& queue,
                                             QueuedNotification notification, std::optional<std::size_t> capacity) {
  // The file is written under the queue lock so that two producers cannot persist out of order.
  return queue.with([&](std::vector<QueuedNotification>& entries) {
    if (capacity && *capacity > 0 && entries.size() >= *capacity) {
      OW_LOG_WARN(kNotificationStoreTarget, "notification_queue at cap; evicting oldest notification to make room",
                  {"source", entries.front().notification.source}, {"cap", *capacity});
      entries.erase(entries.begin());
    }
    entries.push_back(std::move(notification));
    return persist_queue(session_dir, entries);
  });
}

NotificationsResult drain_ids_and_persist_sync(const fs::path& session_dir, NotificationQueue& queue,
                                               const std::set<core::NotificationId>& ids) {
  return queue.with([&](std::vector<QueuedNotification>& entries) -> NotificationsResult {
    std::vector<QueuedNotification> drained;
    std::vector<QueuedNotification> kept;
    for (QueuedNotification& entry : entries)
      (ids.contains(entry.notification.id) ? drained : kept).push_back(std::move(entry));
    entries = std::move(kept);
    auto written = persist_queue(session_dir, entries);
    if (written) return {};
    // The file still holds the queue from before the drain; memory goes back to match it in
    // what the next turn sees: the drained ones first.
    entries.insert(entries.begin(), std::make_move_iterator(drained.begin()), std::make_move_iterator(drained.end()));
    return written;
  });
}

NotificationsResult clear_and_persist_sync(const fs::path& session_dir, NotificationQueue& queue) {
  return queue.with([&](std::vector<QueuedNotification>& entries) -> NotificationsResult {
    if (auto written = persist_queue(session_dir, {}); !written) return written;
    entries.clear();
    return {};
  });
}

namespace {

// Runs one queue operation on the blocking pool; a job that did not finish is `task`.
template <class F>
rt::Task<NotificationsResult> run_queue_op_blocking(F op, std::string name) {
  auto handle = rt::spawn_blocking(std::move(op), std::move(name));
  auto joined = co_await handle.join();
  if (!joined)
    co_return NotificationsResult(std::unexpect, NotificationsError{NotificationsError::Kind::task, {},
                                                                    joined.error().is_panic() ? joined.error().message
                                                                                              : "task was cancelled"});
  co_return std::move(*joined);
}

// On a runtime thread the work goes to the blocking pool and this thread waits; elsewhere it
// runs here.
template <class F>
NotificationsResult run_blocking_here_or_on_pool(F op, std::string name) {
  if (rt::Runtime::current() == nullptr) return op();
  auto handle = rt::spawn_blocking(std::move(op), std::move(name));
  handle.state()->wait_blocking();
  auto joined = handle.try_join();
  if (!joined || !*joined) {
    const std::string cause = joined && joined->error().is_panic() ? joined->error().message : "task was cancelled";
    return std::unexpected(NotificationsError{NotificationsError::Kind::task, {}, cause});
  }
  return std::move(**joined);
}

}  // namespace

rt::Task<NotificationsResult> enqueue_and_persist(fs::path session_dir, std::shared_ptr<NotificationQueue> queue,
                                                  QueuedNotification notification, std::optional<std::size_t> capacity) {
  // Named locals: gcc 12 destroys a temporary argument of a co_await expression twice.
  auto op = [session_dir = std::move(session_dir), queue = std::move(queue), notification = std::move(notification),
             capacity]() mutable { return enqueue_and_persist_sync(session_dir, *queue, std::move(notification), capacity); };
  std::string name = "notifications-enqueue";
  co_return co_await run_queue_op_blocking(std::move(op), std::move(name));
}

rt::Task<NotificationsResult> drain_ids_and_persist(fs::path session_dir, std::shared_ptr<NotificationQueue> queue,
                                                    std::set<core::NotificationId> ids) {
  auto op = [session_dir = std::move(session_dir), queue = std::move(queue), ids = std::move(ids)] {
    return drain_ids_and_persist_sync(session_dir, *queue, ids);
  };
  std::string name = "notifications-drain";
  co_return co_await run_queue_op_blocking(std::move(op), std::move(name));
}

rt::Task<NotificationsResult> clear_and_persist(fs::path session_dir, std::shared_ptr<NotificationQueue> queue) {
  auto op = [session_dir = std::move(session_dir), queue = std::move(queue)] {
    return clear_and_persist_sync(session_dir, *queue);
  };
  std::string name = "notifications-clear";
  co_return co_await run_queue_op_blocking(std::move(op), std::move(name));
}

NotificationsResult enqueue_and_persist_blocking(fs::path session_dir, std::shared_ptr<NotificationQueue> queue,
                                                 QueuedNotification notification, std::optional<std::size_t> capacity) {
  return run_blocking_here_or_on_pool(
      [session_dir = std::move(session_dir), queue = std::move(queue), notification = std::move(notification),
       capacity]() mutable { return enqueue_and_persist_sync(session_dir, *queue, std::move(notification), capacity); },
      "notifications-enqueue");
}

NotificationsResult drain_ids_and_persist_blocking(fs::path session_dir, std::shared_ptr<NotificationQueue> queue,
                                                   std::set<core::NotificationId> ids) {
  return run_blocking_here_or_on_pool(
      [session_dir = std::move(session_dir), queue = std::move(queue), ids = std::move(ids)] {
        return drain_ids_and_persist_sync(session_dir, *queue, ids);
      },
      "notifications-drain");
}

std::filesystem::path notifications_sibling_path(const std::filesystem::path& session_dir) {
  return session_dir / kNotificationsFileName;
}

std::vector<QueuedNotification> NotificationQueue::snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void NotificationQueue::replace(std::vector<QueuedNotification> entries) {
  std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
}

}  // namespace ow::daemon::session_resume
