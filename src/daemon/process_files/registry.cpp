#include "daemon/process_files/registry.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/process_files/session_store.hpp"
#include "proc/group_records.hpp"
#include "proc/start_token.hpp"
#include "session_history/store.hpp"

namespace ow::daemon::registry {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRegistryTarget = "ostrawind_daemon::registry";

template <class Case>
std::unexpected<RegistryError> fail(Case c) {
  return std::unexpected(RegistryError{std::move(c)});
}

}  // namespace

std::string RegistryError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, CreateDir>) {
          return "failed to create sessions directory " + e.path.string() + ": " + e.error.os_message();
        } else if constexpr (std::is_same_v<T, Write>) {
          return "failed to write registry file " + e.path.string() + ": " + e.error.os_message();
        } else if constexpr (std::is_same_v<T, Serialize>) {
          return "failed to serialize session record: " + e.cause;
        } else if constexpr (std::is_same_v<T, Parse>) {
          return "failed to parse registry file " + e.path.string() + ": " + e.error.display();
        } else if constexpr (std::is_same_v<T, Remove>) {
          return "failed to remove registry file " + e.path.string() + ": " + e.error.os_message();
        } else if constexpr (std::is_same_v<T, Read>) {
          return "failed to read registry file " + e.path.string() + ": " + e.error.os_message();
        } else {
          return "registry record at " + e.path.string() + " belongs to session '" + e.found + "', not '" +
                 e.expected + "' (moved or hand-edited record)";
        }
      },
      value);
}

fs::path path_for(const fs::path& sessions_dir, const core::SessionId& id) {
  return history::resolve_session_dir(sessions_dir, id) / "record.json";
}

Result<void> ensure_dir(const fs::path& sessions_dir) {
  if (auto created = base::create_directories_durably(sessions_dir, 0700); !created)
    return fail(RegistryError::CreateDir{sessions_dir, created.error()});
  if (::chmod(sessions_dir.c_str(), 0700) != 0)
    return fail(RegistryError::CreateDir{sessions_dir, base::FileError{"chmod", sessions_dir, errno}});
  return {};
}

Result<fs::path> write_atomic(const fs::path& sessions_dir, const core::SessionRecord& record) {
  OW_TRY(ensure_dir(sessions_dir));
  const fs::path session_dir = history::resolve_session_dir(sessions_dir, record.session_id);
  if (auto created = base::create_directories_durably(session_dir); !created)
    return fail(RegistryError::CreateDir{session_dir, created.error()});
  const fs::path path = session_dir / "record.json";
  auto written = history::write_atomic_json_pretty(path, record, 0600);
  if (!written) {
    if (const auto* io = std::get_if<base::FileError>(&written.error()))
      return fail(RegistryError::Write{path, *io});
    return fail(RegistryError::Serialize{std::get<rl::WriteError>(written.error()).what()});
  }
  return path;
}

Result<core::SessionRecord> read(const fs::path& record_path) {
  auto text = base::read_file_nofollow(record_path);
  if (!text) return fail(RegistryError::Read{record_path, text.error()});
  auto record = rl::try_from_json<core::SessionRecord>(*text);
  if (!record) return fail(RegistryError::Parse{record_path, record.error()});
  return std::move(*record);
}

Result<core::SessionRecord> read_for_session(const fs::path& sessions_dir, const core::SessionId& id) {
  const fs::path path = path_for(sessions_dir, id);
  auto record = read(path);
  if (!record) return record;
  if (record->session_id.as_str() != id.as_str())
    return fail(RegistryError::SessionMismatch{path, id.as_str(), record->session_id.as_str()});
  return record;
}

Result<void> remove(const fs::path& sessions_dir, const core::SessionId& id) {
  const fs::path path = path_for(sessions_dir, id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(RegistryError::Remove{path, base::FileError{"unlink", path, errno}});
  return {};
}

bool exists(const fs::path& sessions_dir, const core::SessionId& id) {
  const auto roots = session_history::SessionStoreRoots::from_legacy_dir(sessions_dir);
  std::error_code ec;
  return fs::exists(roots.legacy_session(id), ec) || fs::exists(roots.v1_session(id), ec);
}

std::vector<core::SessionRecord> list_and_cleanup(const fs::path& sessions_dir) {
  std::vector<core::SessionRecord> kept;
  std::error_code ec;
  if (!fs::exists(sessions_dir, ec)) return kept;
  const session_store::SessionStorage storage(sessions_dir);
  for (const core::SessionId& id : storage.list_all_sessions()) {
    const fs::path dir = storage.resolve_dir(id);
    const fs::path file = dir / "record.json";
    auto record = read(file);
    if (!record) {
      const auto* missing = record.error().as<RegistryError::Read>();
      if (missing != nullptr && missing->error.error_number == ENOENT) continue;
      OW_LOG_WARN(kRegistryTarget, "failed to parse registry file; skipping", {"err", record.error().display()},
                  {"path", dir.string()});
      continue;
    }
    auto live = proc::is_alive_and_matches(static_cast<pid_t>(record->pid), record->process_start_token);
    if (!live) {
      OW_LOG_WARN(kRegistryTarget, "liveness check failed; keeping entry", {"err", live.error().display()},
                  {"path", dir.string()});
      kept.push_back(std::move(*record));
      continue;
    }
    if (*live) {
      kept.push_back(std::move(*record));
      continue;
    }
    // The dead daemon's stdio servers may have left children of their own behind.
    const proc::GroupSweep swept = proc::end_recorded_groups(proc::group_records_dir(dir));
    if (swept.ended > 0)
      OW_LOG_INFO(kRegistryTarget, "ended process groups left by a dead daemon", {"path", dir.string()},
                  {"ended", static_cast<std::uint64_t>(swept.ended)});
    if (::unlink(file.c_str()) != 0) {
      const base::FileError error{"unlink", file, errno};
      OW_LOG_WARN(kRegistryTarget, "failed to remove stale registry file", {"err", error.os_message()},
                  {"path", file.string()});
    } else {
      OW_LOG_INFO(kRegistryTarget, "swept stale registry file", {"path", file.string()});
    }
  }
  return kept;
}

}  // namespace ow::daemon::registry
