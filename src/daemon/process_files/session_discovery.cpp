#include "daemon/process_files/session_discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <variant>

#include "base/log/log.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "proc/start_token.hpp"

namespace ow::daemon::session_discovery {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::session_discovery";

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool live_by_record(const fs::path& dir, const core::SessionId& id) {
  const fs::path path = dir / "record.json";
  if (!present(path)) return false;
  auto record = registry::read(path);
  if (!record) {
    OW_LOG_WARN(kTarget, "failed to read record.json; assuming not live", {"err", record.error().display()},
                {"session_id", id.as_str()});
    return false;
  }
  auto alive = proc::is_alive_and_matches(static_cast<pid_t>(record->pid), record->process_start_token);
  if (!alive) {
    OW_LOG_WARN(kTarget, "liveness check failed; assuming not live", {"err", alive.error().display()},
                {"dir", dir.string()});
    return false;
  }
  return *alive;
}

bool live_by_startup_status(const fs::path& dir, Clock::time_point now) {
  const fs::path path = dir / "startup.json";
  if (!present(path)) return false;
  auto status = startup_status::read(path);
  if (!status) {
    OW_LOG_DEBUG(kTarget, "failed to parse startup.json; treating as not starting", {"err", status.error().display()},
                 {"dir", dir.string()});
    return false;
  }
  if (std::holds_alternative<startup_status::StartupStatus::Ready>(status->v) ||
      std::holds_alternative<startup_status::StartupStatus::Failed>(status->v))
    return false;
  auto written = modification_time(path);
  // A time that cannot be read, or one in the future, is not fresh.
  if (!written || *written > now) return false;
  if (!startup_status::status_is_fresh(*status, now - *written)) return false;
  OW_LOG_DEBUG(kTarget, "session considered live due to fresh startup.json", {"dir", dir.string()});
  return true;
}

SessionSummary legacy_entry(const core::SessionId& id, const fs::path& dir) {
  SessionSummary entry{.session_id = id};
  entry.last_activity_at = legacy_activity_time(dir / "log.jsonl");
  return entry;
}

SessionSummary summary_of(const fs::path& sessions_dir, const core::SessionId& id, const fs::path& dir) {
  auto metadata = session_metadata::read_session_metadata(sessions_dir, id);
  if (!metadata) {
    const auto* read = metadata.error().as<session_metadata::SessionMetadataError::Read>();
    if (!read || read->error.error_number != ENOENT)
      OW_LOG_WARN(kTarget, "failed to read session.json; treating as legacy", {"err", metadata.error().display()},
                  {"session_id", id.as_str()});
    return legacy_entry(id, dir);
  }
  if (metadata->session_id != id) {
    OW_LOG_WARN(kTarget, "session.json session_id mismatch; treating as legacy", {"dir", dir.string()},
                {"metadata_id", metadata->session_id.as_str()});
    return legacy_entry(id, dir);
  }
  SessionSummary entry{.session_id = id};
  entry.project_path = metadata->project_path;
  entry.created_at = metadata->created_at;
  entry.last_activity_at = metadata->last_activity_at;
  entry.last_user_message_preview = metadata->last_user_message_preview;
  entry.initial_model_name = metadata->initial_model_name;
  entry.todo_dir = metadata->todo_dir;
  entry.effective_title = metadata->overridden_title ? metadata->overridden_title : metadata->inferred_title;
  if (const auto* parent = std::get_if<core::SessionRef::Local>(&metadata->parent_session_id.v))
    entry.parent_session_id = parent->session_id;
  entry.has_metadata = true;
  entry.starred = metadata->starred;
  return entry;
}

}  // namespace

std::optional<Clock::time_point> modification_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

base::Timestamp legacy_activity_time(const fs::path& log_path) {
  auto written = modification_time(log_path);
  if (!written || *written < Clock::time_point{}) return base::Timestamp{};
  return base::Timestamp::from_system(*written);
}

std::vector<SessionSummary> discover_resumable_sessions(const fs::path& sessions_dir) {
  return discover_resumable_sessions(sessions_dir, Clock::now());
}

std::vector<SessionSummary> discover_resumable_sessions(const fs::path& sessions_dir, Clock::time_point now) {
  std::vector<SessionSummary> entries;
  const session_store::SessionStorage storage(sessions_dir);
  for (const core::SessionId& id : storage.list_all_sessions()) {
    const fs::path dir = storage.resolve_dir(id);
    if (!present(dir / "log.jsonl")) continue;
    const bool live = live_by_record(dir, id) || live_by_startup_status(dir, now);
    SessionSummary entry = summary_of(sessions_dir, id, dir);
    entry.is_live = live;
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const SessionSummary& a, const SessionSummary& b) {
    return a.last_activity_at > b.last_activity_at;
  });
  return entries;
}

}  // namespace ow::daemon::session_discovery
