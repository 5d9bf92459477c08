#include "daemon/session_resume/notification_store.hpp"

#include <boost/json.hpp>

#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "daemon/history/atomic_files.hpp"

namespace ow::daemon::session_resume {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "ostrawind_daemon::notifications";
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
      OW_LOG_WARN(kTarget, "failed to read notifications sibling", {"err", bytes.error().display()},
                  {"path", path.string()});
    return {};
  }
  auto queue = rl::try_from_json<std::vector<QueuedNotification>>(*bytes);
  if (!queue) {
    OW_LOG_WARN(kTarget, "failed to parse notifications sibling; starting empty", {"err", queue.error().display()},
                {"path", path.string()});
    return {};
  }
  return std::move(*queue);
}

std::expected<void, std::string> enqueue_and_persist_sync(const fs::path& session_dir, NotificationQueue& queue,
                                                         QueuedNotification notification,
                                                         std::optional<std::size_t> capacity) {
  // The file is written under the queue lock so that two producers cannot persist out of order.
  return queue.with([&](std::vector<QueuedNotification>& entries) -> std::expected<void, std::string> {
    if (capacity && *capacity > 0 && entries.size() >= *capacity) {
      OW_LOG_WARN(kTarget, "notification queue full; dropping the oldest entry", {"capacity", *capacity});
      entries.erase(entries.begin());
    }
    entries.push_back(std::move(notification));
    auto written = history::write_atomic_json(notifications_sibling_path(session_dir), entries, 0600);
    if (!written) return std::unexpected(history::atomic_write_error_text(written.error()));
    return {};
  });
}

}  // namespace ow::daemon::session_resume
