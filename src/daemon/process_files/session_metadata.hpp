// session.json: the small summary beside a session's history that listings and resume read:
// where and when it started, what it started with, its last activity, titles, star and the
// client context. The daemon creates it for a fresh session; every later change is one
// read-modify-write of the whole file, replaced atomically with mode 0600.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/file_ops.hpp"
#include "base/record/decl.hpp"
#include "base/record/read_error.hpp"
#include "base/timestamp.hpp"
#include "core/ids/session_id.hpp"
#include "core/ids/session_record.hpp"
#include "core/options/resolved_selection.hpp"
#include "core/wire/permission_monitor.hpp"
#include "daemon/history/atomic_files.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace ow::daemon::session_metadata {

inline constexpr std::uint32_t kSessionMetadataVersion = 2;
inline constexpr std::size_t kPreviewMaxChars = 80;

struct SessionMetadata {
  std::uint32_t version = kSessionMetadataVersion;
  core::SessionId session_id;
  std::filesystem::path project_path;
  base::Timestamp created_at;
  base::Timestamp last_activity_at;
  // first_user_activity_at is kept up to date only when this is set.
  bool usage_tracking = false;
  bool starred = false;
  std::optional<base::Timestamp> first_user_activity_at;
  std::optional<std::string> last_user_message_preview;
  std::optional<std::string> initial_model_name;
  std::optional<core::ResolvedSelectionSnapshotV1> initial_selection;
  std::optional<std::string> initial_facet;
  std::optional<core::PermissionMonitorMode> initial_permission_mode;
  std::optional<core::PermissionMonitor> latest_permission_mode;
  std::optional<std::filesystem::path> todo_dir;
  std::optional<std::string> harness_type;
  std::vector<std::string> orchestrators;   // ascending, without repeats
  std::vector<std::filesystem::path> extra_skills_dirs;
  std::vector<std::filesystem::path> extra_facets_dirs;
  std::vector<std::filesystem::path> extra_subagents_dirs;
  std::optional<std::string> inferred_title;
  std::optional<std::string> overridden_title;
  core::SessionRef parent_session_id{core::SessionRef::Standalone{}};
  friend bool operator==(const SessionMetadata&, const SessionMetadata&) = default;
};
OW_RL_DECLARE(SessionMetadata);

struct SessionMetadataError {
  struct Read {
    std::filesystem::path path;
    base::FileError error;
  };
  struct Parse {
    rl::ReadError error;
  };
  std::variant<Read, Parse> value;

  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }
  // "failed to read session metadata <path>: <cause>" / "failed to deserialize session metadata: <cause>"
  std::string display() const;
};

// A field writer's failure: the read's error, or the write's, each shown as it is.
struct SessionMetadataWriteError {
  std::variant<SessionMetadataError, history::AtomicWriteError> value;
  std::string display() const;
};

// <session directory>/session.json, the directory resolved as the session store resolves it.
std::filesystem::path metadata_path(const std::filesystem::path& sessions_dir, const core::SessionId& id);

// A newer version than this build knows is read as far as it goes, with a warning.
std::expected<SessionMetadata, SessionMetadataError> read_session_metadata(const std::filesystem::path& sessions_dir,
                                                                           const core::SessionId& id);
// Compact JSON, mode 0600; creates the missing parent directories. The path follows `id`, not
// the record's own session_id. Orchestrators are written sorted and without repeats.
std::expected<void, history::AtomicWriteError> write_session_metadata(const std::filesystem::path& sessions_dir,
                                                                      const core::SessionId& id,
                                                                      const SessionMetadata& record);

// Read, change, write; a missing file is a read error (these never create it). An absent value
// clears its field.
std::expected<void, SessionMetadataWriteError> write_title_fields(const std::filesystem::path& sessions_dir,
                                                                  const core::SessionId& id,
                                                                  std::optional<std::string> inferred_title,
                                                                  std::optional<std::string> overridden_title);
std::expected<void, SessionMetadataWriteError> write_starred_field(const std::filesystem::path& sessions_dir,
                                                                   const core::SessionId& id, bool starred);
std::expected<void, SessionMetadataWriteError> write_client_context_fields(const std::filesystem::path& sessions_dir,
                                                                           const core::SessionId& id,
                                                                           std::optional<std::string> harness_type,
                                                                           const std::set<std::string>& orchestrators);
// The mirror of the session's last monitor switch; the history's switch record stays what resume
// restores from.
std::expected<void, SessionMetadataWriteError> write_latest_permission_mode_field(const std::filesystem::path& sessions_dir,
                                                                                  const core::SessionId& id,
                                                                                  const core::PermissionMonitor& monitor);

// Reference tags dropped, whitespace runs collapsed, trimmed, cut to 80 characters.
std::string preview_text(std::string_view prompt);

// Sets last_activity_at to `now` and, with a prompt, the preview; failures are logged.
void update_last_activity(const std::filesystem::path& sessions_dir, const core::SessionId& id,
                          const std::optional<std::string>& prompt, base::Timestamp now);

struct UsageMarkerPersistError {
  struct BlockingTask {
    std::string text;
  };
  std::variant<SessionMetadataError, history::AtomicWriteError, BlockingTask> value;
  // "failed to read session metadata: <inner>", "failed to write session metadata: <inner>",
  // "usage marker blocking task failed: <text>"
  std::string display() const;
};

// The usage marker: written once, the first time; later calls change nothing.
std::expected<void, UsageMarkerPersistError> persist_usage_marker_record(const std::filesystem::path& sessions_dir,
                                                                         const core::SessionId& id,
                                                                         base::Timestamp now);
// As above, the error as its display text.
std::expected<void, std::string> persist_usage_marker_blocking(const std::filesystem::path& sessions_dir,
                                                               const core::SessionId& id, base::Timestamp now);

// One per daemon: every read-change-write of session.json inside the daemon holds it, so that
// two updates never interleave and lose each other's fields. Copies share the one lock.
using SessionMetadataLock = rt::Mutex<std::monostate>;
using SessionMetadataGuard = rt::MutexGuard<std::monostate>;

// Runs `cycle` on the blocking pool while holding the lock; the result, or the join failure.
rt::Task<rt::JoinResult<std::expected<void, SessionMetadataWriteError>>> run_locked_metadata_cycle(
    SessionMetadataLock lock, std::move_only_function<std::expected<void, SessionMetadataWriteError>()> cycle);

// The field writers above under the lock, for callers on the runtime.
rt::Task<std::expected<void, std::string>> persist_starred_field(std::filesystem::path sessions_dir,
                                                                 core::SessionId id, SessionMetadataLock lock,
                                                                 bool starred);
rt::Task<std::expected<void, std::string>> persist_client_context_fields(std::filesystem::path sessions_dir,
                                                                         core::SessionId id, SessionMetadataLock lock,
                                                                         std::optional<std::string> harness_type,
                                                                         std::set<std::string> orchestrators);

rt::Task<std::expected<void, UsageMarkerPersistError>> persist_usage_marker(std::filesystem::path sessions_dir,
                                                                            core::SessionId id,
                                                                            SessionMetadataLock lock);

// "prompt activity blocking task failed: <cause>"
std::string map_prompt_activity_join_result(const rt::JoinError& error);
// update_last_activity with the prompt, under the lock.
rt::Task<std::expected<void, std::string>> persist_prompt_activity(std::filesystem::path sessions_dir,
                                                                   core::SessionId id, SessionMetadataLock lock,
                                                                   std::optional<std::string> prompt);

struct TitlePersistError {
  struct Registry {
    std::string text;
  };
  struct BlockingTask {
    std::string text;
  };
  std::variant<SessionMetadataWriteError, Registry, BlockingTask> value;
  std::string display() const;
};
// Both title fields, then record.json with `record`, under the lock. Failures are logged as
// "title persistence failed writing session.json fields", "... rewriting registry record" or
// "title persistence blocking task failed", and returned.
rt::Task<std::expected<void, TitlePersistError>> persist_title_to_disk(core::SessionRecord record,
                                                                       std::filesystem::path sessions_dir,
                                                                       core::SessionId id, SessionMetadataLock lock,
                                                                       std::optional<std::string> inferred_title,
                                                                       std::optional<std::string> overridden_title);

}  // namespace ow::daemon::session_metadata
