// One summary per stored session, for the listing, the picker and the clean-up commands. Only
// reads: it never sweeps, repairs or deletes, and it never fails; a problem with one session is
// logged and degrades that session's entry (not live, or legacy).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "base/timestamp.hpp"
#include "core/ids/session_id.hpp"

namespace ow::daemon::session_discovery {

// Every key is always written, an absent optional as null.
struct SessionSummary {
  core::SessionId session_id;
  std::optional<std::filesystem::path> project_path;
  std::optional<base::Timestamp> created_at;
  base::Timestamp last_activity_at;
  std::optional<std::string> last_user_message_preview;
  std::optional<std::string> initial_model_name;
  std::optional<std::filesystem::path> todo_dir;
  // overridden_title when present, else inferred_title.
  std::optional<std::string> effective_title;
  std::optional<core::SessionId> parent_session_id;
  bool is_live = false;
  // false for a session whose session.json is missing, unreadable or names another session.
  bool has_metadata = false;
  bool starred = false;
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};
OW_RL_DECLARE(SessionSummary);

// Sessions of both namespaces that hold a log.jsonl, most recently active first (a stable sort
// of the ascending identifiers). `now` decides the freshness of startup.json.
std::vector<SessionSummary> discover_resumable_sessions(const std::filesystem::path& sessions_dir);
std::vector<SessionSummary> discover_resumable_sessions(const std::filesystem::path& sessions_dir,
                                                        std::chrono::system_clock::time_point now);

// The modification time of a file, or nullopt when it cannot be read.
std::optional<std::chrono::system_clock::time_point> modification_time(const std::filesystem::path& path);

// A legacy session's activity time: the log's modification time, or the epoch when it cannot be
// read or lies before the epoch.
base::Timestamp legacy_activity_time(const std::filesystem::path& log_path);

}  // namespace ow::daemon::session_discovery
