// The session's pending notification queue and its side file "log.jsonl.notifications". The
// queue lives in the daemon's shared state; every change is persisted by replacing the side
// file atomically, so a restarted daemon can restore what was not yet delivered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/goal/notification.hpp"
#include "core/message/message.hpp"
#include "rt/task.hpp"

namespace ow::daemon::session_resume {

inline constexpr std::string_view kNotificationsFileName = "log.jsonl.notifications";
std::filesystem::path notifications_sibling_path(const std::filesystem::path& session_dir);

// One queued notification with the optional metadata object its producer attached (keys keep
// their order).
struct QueuedNotification {
  core::Notification notification;
  std::optional<rl::Json> metadata;
  friend bool operator==(const QueuedNotification&, const QueuedNotification&) = default;
};
OW_RL_DECLARE(QueuedNotification);

class NotificationQueue {
 public:
  std::vector<QueuedNotification> snapshot() const;
  void replace(std::vector<QueuedNotification> entries);
  // Runs f on the entries under the queue lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(entries_);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<QueuedNotification> entries_;
};

// The one error of the queue's operations; each kind keeps its cause as text.
struct NotificationsError {
  enum class Kind : std::uint8_t { io, serialization, task, lock_poisoned, history };
  Kind kind = Kind::io;
  std::filesystem::path path;   // io and serialization
  std::string cause;
  // "notifications I/O failed at {path}: {cause}", "notifications serialization failed at {path}:
  // {cause}", "notifications persistence task failed: {cause}", "notification queue lock
  // poisoned", "notification history append failed: {cause}".
  std::string display() const;
  friend bool operator==(const NotificationsError&, const NotificationsError&) = default;
};

using NotificationsResult = std::expected<void, NotificationsError>;

// The queue stored in the side file; empty when there is none. A read failure logs "failed to
// read notifications sibling", a parse failure "failed to parse notifications sibling; starting
// empty" (warnings, fields err and path). Never writes the file.
std::vector<QueuedNotification> load_notification_queue_sibling(const std::filesystem::path& session_dir);

// Replaces the side file with `entries` as one compact array, mode 0600; the caller holds the
// queue's lock. Blocking.
NotificationsResult persist_queue(const std::filesystem::path& session_dir, const std::vector<QueuedNotification>& entries);

// A history that ends with a notification message: a drain was cut off before the queue was
// cleared. Logs a warning; changes nothing.
void scan_for_orphaned_notification(const std::vector<core::Message>& history);

// Blocking forms, each writing the whole queue under its lock.
// Pushes at the back (dropping the oldest first, with a warning, when `capacity` is reached).
// The new entry stays in memory when the write fails.
NotificationsResult enqueue_and_persist_sync(const std::filesystem::path& session_dir, NotificationQueue& queue,
                                             QueuedNotification notification,
                                             std::optional<std::size_t> capacity = std::nullopt);
// Removes the entries whose ids are listed (ids matching nothing are ignored); when the write
// fails the removed entries go back to the front, in their order, and the file is unchanged.
NotificationsResult drain_ids_and_persist_sync(const std::filesystem::path& session_dir, NotificationQueue& queue,
                                               const std::set<core::NotificationId>& ids);
// Writes an empty queue first and empties memory only once that succeeded.
NotificationsResult clear_and_persist_sync(const std::filesystem::path& session_dir, NotificationQueue& queue);

// The same on the blocking pool, for code on the runtime; the queue must outlive the call.
rt::Task<NotificationsResult> enqueue_and_persist(std::filesystem::path session_dir,
                                                  std::shared_ptr<NotificationQueue> queue,
                                                  QueuedNotification notification,
                                                  std::optional<std::size_t> capacity = std::nullopt);
rt::Task<NotificationsResult> drain_ids_and_persist(std::filesystem::path session_dir,
                                                    std::shared_ptr<NotificationQueue> queue,
                                                    std::set<core::NotificationId> ids);
rt::Task<NotificationsResult> clear_and_persist(std::filesystem::path session_dir,
                                                std::shared_ptr<NotificationQueue> queue);

// For synchronous callers: outside a runtime the work runs on the calling thread; on a runtime
// thread it goes to the blocking pool and the calling thread waits for it.
NotificationsResult enqueue_and_persist_blocking(std::filesystem::path session_dir,
                                                 std::shared_ptr<NotificationQueue> queue,
                                                 QueuedNotification notification,
                                                 std::optional<std::size_t> capacity = std::nullopt);
NotificationsResult drain_ids_and_persist_blocking(std::filesystem::path session_dir,
                                                   std::shared_ptr<NotificationQueue> queue,
                                                   std::set<core::NotificationId> ids);

}  // namespace ow::daemon::session_resume
