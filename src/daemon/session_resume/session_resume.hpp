// Resuming a stored session: loading its history and failing closed on damage, writing the
// `created` marker of a brand-new session, and the line handling of the resume usage seed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/timestamp.hpp"
#include "core/ids/session_id.hpp"
#include "core/message/message.hpp"
#include "daemon/history/capture.hpp"
#include "daemon/history/history_error.hpp"
#include "daemon/history/history_log.hpp"
#include "daemon/session_resume/notification_store.hpp"
#include "rt/task.hpp"

namespace ow::daemon::session_resume {

// The session's history, or the load error unchanged after one error line ("native history
// corruption; failing resume closed", or the OW-926 line for every other failure). A failed
// load never reads as an empty history.
history::Result<history::HistoryLog> load_session_history(const std::filesystem::path& sessions_dir,
                                                          const core::SessionId& id);

inline bool should_replay_history(const history::HistoryLog& history) { return !history.empty(); }
inline bool should_restore_notification_queue(const std::vector<QueuedNotification>& queue) { return !queue.empty(); }

// The `created` lifecycle marker of a new session.
core::Message created_lifecycle_message(const core::SessionId& id, base::Timestamp launched_at);

// An empty history gains the `created` marker in memory at once, then in the log through the
// single-message append (no transaction). A failed append is logged; the marker stays in memory.
rt::Task<void> ensure_created_lifecycle_message(history::HistoryLog& history, std::filesystem::path sessions_dir,
                                                core::SessionId id, base::Timestamp launched_at,
                                                history::SessionCapture capture);
rt::Task<void> ensure_created_lifecycle_message(std::vector<core::Message>& history,
                                                std::filesystem::path sessions_dir, core::SessionId id,
                                                base::Timestamp launched_at, history::SessionCapture capture);

struct SeedLines {
  std::vector<core::Message> messages;
  std::optional<std::string> first_error;
  std::uint64_t skipped = 0;   // saturates
  bool is_v1 = false;
};

// Decodes every non-empty line (one CR before a LF dropped) as a v1 record's message or a legacy
// message; never fails.
SeedLines parse_seed_lines(std::string_view text, bool is_v1);
std::string resume_seed_skip_diagnostic(const SeedLines& lines);
// Everything after the first line feed; the input unchanged when it has none.
std::string trim_partial_first_line_from_capped_log(std::string bytes);

}  // namespace ow::daemon::session_resume
