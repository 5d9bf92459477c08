#include "daemon/session_env_cleanup/session_env_cleanup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/history/rewrite.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/shell_env/shell_env.hpp"
#include "session_history/record.hpp"

namespace ow::daemon::session_env_cleanup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCleanupTarget = "ostrawind_daemon::session_env_cleanup";

// Another daemon's storage lock on a session, probed without creating anything: held for the
// session's clean-up when we get it, released when this goes.
class LockProbe {
 public:
  enum class Outcome { no_lock_file, acquired, held };
  explicit LockProbe(const fs::path& lock) {
    fd_ = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) {
      outcome_ = errno == ENOENT ? Outcome::no_lock_file : Outcome::held;
      return;
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
      outcome_ = Outcome::held;
      return;
    }
    outcome_ = Outcome::acquired;
  }
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;
  ~LockProbe() {
    if (fd_ >= 0) ::close(fd_);   // closing releases the flock
  }
  Outcome outcome() const { return outcome_; }

 private:
  int fd_ = -1;
  Outcome outcome_ = Outcome::held;
};

void cleanup_tree(const fs::path& tree, const fs::path& migration_dir, const std::set<std::string>& live,
                  const std::string& own, const std::shared_ptr<const core::CredentialInventory>& inventory,
                  EnvArtifactCleanupSummary& total) {
  std::error_code ec;
  fs::directory_iterator it(tree, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      OW_LOG_WARN(kCleanupTarget, "failed to scan sessions dir for env artifact cleanup", {"sessions_dir", tree.string()},
                  {"err", ec.message()});
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      OW_LOG_WARN(kCleanupTarget, "failed to read sessions dir entry for env artifact cleanup",
                  {"sessions_dir", tree.string()}, {"err", ec.message()});
      return;
    }
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    const fs::file_status status = entry.symlink_status(type_ec);
    if (type_ec) {
      OW_LOG_WARN(kCleanupTarget, "failed to read session entry type for env artifact cleanup",
                  {"path", entry.path().string()}, {"err", type_ec.message()});
      continue;
    }
    if (!fs::is_directory(status)) continue;
    const std::string name = entry.path().filename().string();
    if (name != own && live.contains(name)) continue;
    if (name == own) {
      total += cleanup_one_session_env_artifacts(entry.path(), inventory);
      continue;
    }
    // A daemon that is starting holds the session's lock before its record is written.
    const LockProbe lock(migration_dir / name / "storage.lock");
    if (lock.outcome() == LockProbe::Outcome::held) continue;
    total += cleanup_one_session_env_artifacts(entry.path(), inventory);
  }
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace

EnvArtifactCleanupSummary& EnvArtifactCleanupSummary::operator+=(const EnvArtifactCleanupSummary& other) {
  env_json_removed += other.env_json_removed;
  stdout_logs_scrubbed += other.stdout_logs_scrubbed;
  history_env_updates_removed += other.history_env_updates_removed;
  return *this;
}

EnvArtifactCleanupSummary cleanup_existing_session_env_artifacts(const fs::path& sessions_dir,
                                                                 const session_history::SessionStoreRoots& roots,
                                                                 const core::SessionId& own,
                                                                 std::shared_ptr<const core::CredentialInventory> inventory) {
  std::set<std::string> live;
  for (const core::SessionRecord& record : registry::list_and_cleanup(sessions_dir))
    live.insert(record.session_id.as_str());
  EnvArtifactCleanupSummary total;
  const std::string own_name = own.as_str();
  for (const fs::path& tree : {roots.legacy_dir(), roots.v1_dir()})
    cleanup_tree(tree, roots.migration_dir(), live, own_name, inventory, total);
  if (total.any()) {
    OW_LOG_INFO(kCleanupTarget, "cleaned persisted session environment artifacts",
                {"env_json_removed", total.env_json_removed}, {"stdout_logs_scrubbed", total.stdout_logs_scrubbed},
                {"history_env_updates_removed", total.history_env_updates_removed},
                {"sessions_dir", sessions_dir.string()});
  }
  return total;
}

EnvArtifactCleanupSummary cleanup_one_session_env_artifacts(
    const fs::path& session_dir, const std::shared_ptr<const core::CredentialInventory>& inventory) {
  EnvArtifactCleanupSummary out;
  const fs::path env_json = session_dir / "env.json";
  std::error_code ec;
  if (!fs::exists(env_json, ec)) return out;   // without one, logs and history stay as they are
  if (fs::remove(env_json, ec)) {
    out.env_json_removed = 1;
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    OW_LOG_WARN(kCleanupTarget, "failed to remove persisted session env json", {"path", env_json.string()},
                {"err", ec.message()});
  }
  out.stdout_logs_scrubbed = scrub_shell_stdout_logs(session_dir);
  out.history_env_updates_removed = scrub_history_env_updates(session_dir, inventory);
  return out;
}

std::uint64_t scrub_shell_stdout_logs(const fs::path& session_dir) {
  const fs::path shell = session_dir / "shell";
  std::error_code ec;
  fs::directory_iterator it(shell, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      OW_LOG_WARN(kCleanupTarget, "failed to scan shell logs for env cleanup", {"path", shell.string()},
                  {"err", ec.message()});
    return 0;
  }
  std::uint64_t scrubbed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      OW_LOG_WARN(kCleanupTarget, "failed to read shell log entry during env cleanup", {"path", shell.string()},
                  {"err", ec.message()});
      break;
    }
    const fs::path path = it->path();
    if (path.extension() != ".stdout") continue;   // other names are never read
    std::optional<std::string> bytes = read_whole(path);
    if (!bytes) {
      OW_LOG_WARN(kCleanupTarget, "failed to read shell stdout log during env cleanup", {"path", path.string()},
                  {"err", "read failed"});
      continue;
    }
    const std::string_view kept = shell_env::strip_env_section_from_stdout(*bytes);
    if (kept.size() == bytes->size()) continue;
    if (auto written = base::write_file_atomic_exact_mode(path, kept, 0600); !written) {
      OW_LOG_WARN(kCleanupTarget, "failed to rewrite shell stdout log during env cleanup", {"path", path.string()},
                  {"err", written.error().display()});
      continue;
    }
    ++scrubbed;
  }
  return scrubbed;
}

std::uint64_t scrub_history_env_updates(const fs::path& session_dir,
                                        const std::shared_ptr<const core::CredentialInventory>& inventory) {
  std::error_code ec;
  if (!fs::exists(history::log_path(session_dir), ec)) return 0;
  auto loaded = history::load_history(session_dir);
  if (!loaded) {
    OW_LOG_WARN(kCleanupTarget, "failed to load session history during env cleanup", {"path", session_dir.string()},
                {"err", loaded.error().display()});
    return 0;
  }
  std::vector<core::Message> kept;
  kept.reserve(loaded->size());
  std::uint64_t removed = 0;
  for (core::Message& m : *loaded) {
    const auto* update = std::get_if<core::Message::StateUpdate>(&m.value);
    if (update && std::holds_alternative<core::StateDelta::EnvUpdate>(update->delta.v)) {
      ++removed;
      continue;
    }
    kept.push_back(std::move(m));
  }
  if (removed == 0) return 0;
  // A v1 log is written as envelopes, which need an attribution and a lineage: those of its
  // last record, the state the session was left in.
  std::optional<history::SessionCapture> capture;
  if (history::SessionLogFormat::detect(session_dir).is_v1()) {
    if (auto line = history::last_complete_line(history::log_path(session_dir))) {
      if (auto record = session_history::from_line(*line)) {
        capture.emplace();
        capture->facet = record->attribution.facet.value_or("");
        capture->model = record->attribution.model.value_or("");
        capture->lineage = record->lineage;
        capture->credential_inventory = inventory;
      }
    }
  }
  if (auto rewritten = history::rewrite_truncated(session_dir, kept, capture); !rewritten) {
    OW_LOG_WARN(kCleanupTarget, "failed to rewrite session history during env cleanup", {"path", session_dir.string()},
                {"err", rewritten.error().display()});
    return 0;
  }
  return removed;
}

}  // namespace ow::daemon::session_env_cleanup
