// The session's pending notification queue and its side file "log.jsonl.notifications". The
// queue lives in the daemon's shared state; every change is persisted by replacing the side
// file atomically, so a restarted daemon can restore what was not yet delivered.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/goal/notification.hpp"

namespace ow::daemon::session_resume {

inline constexpr std::string_view kNotificationsFileName = "log.jsonl.notifications";
inline std::filesystem::path notifications_sibling_path(const std::filesystem::path& session_dir) {
  return session_dir / kNotificationsFileName;
}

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
  std::vector<QueuedNotification> snapshot() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void replace(std::vector<QueuedNotification> entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
  }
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

// The queue stored in the side file; empty when there is none. A read failure logs "failed to
// read notifications sibling", a parse failure "failed to parse notifications sibling; starting
// empty" (warnings, fields err and path).
std::vector<QueuedNotification> load_notification_queue_sibling(const std::filesystem::path& session_dir);

// Pushes at the back (dropping the oldest first, with a warning, when `capacity` is reached)
// and replaces the side file with the whole queue. Blocking; the error names the file.
std::expected<void, std::string> enqueue_and_persist_sync(const std::filesystem::path& session_dir,
                                                         NotificationQueue& queue, QueuedNotification notification,
                                                         std::optional<std::size_t> capacity = std::nullopt);

}  // namespace ow::daemon::session_resume
