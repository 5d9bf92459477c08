// The process-wide registry of history files being written right now. A writer registers the
// file for the time of its write, a storage repair registers it exclusively; writers are
// refused during a repair, a repair while a writer is live, and shutdown waits until no lease
// under a session's directories is left. Writer leases never exclude one another: writers of
// one log are serialised by the session's history write lock, not here.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/ids/session_id.hpp"
#include "daemon/history/history_error.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::history {

// A registration, released when dropped (also when the task holding it is abandoned).
class HistoryPathLease {
 public:
  static Result<HistoryPathLease> writer(const std::filesystem::path& path);
  static Result<HistoryPathLease> repair(const std::filesystem::path& path);

  HistoryPathLease(HistoryPathLease&& other) noexcept;
  HistoryPathLease& operator=(HistoryPathLease&& other) noexcept;
  HistoryPathLease(const HistoryPathLease&) = delete;
  HistoryPathLease& operator=(const HistoryPathLease&) = delete;
  ~HistoryPathLease();

  const std::filesystem::path& path() const { return path_; }
  bool is_repair() const { return repair_; }

 private:
  friend Result<HistoryPathLease> register_history_writer(const std::filesystem::path& path, bool repair);
  HistoryPathLease(std::filesystem::path path, bool repair) : path_(std::move(path)), repair_(repair), live_(true) {}
  void release();

  std::filesystem::path path_;
  bool repair_ = false;
  bool live_ = false;
};

// One key per file however its path is written, also for files or directories that do not
// exist yet: the canonical existing ancestor joined with the missing components.
Result<std::filesystem::path> resolve_history_path(const std::filesystem::path& path);

Result<HistoryPathLease> register_history_writer(const std::filesystem::path& path, bool repair);

// Bumped after every registration and release.
const rt::watch::Sender<std::uint64_t>& history_path_activity_changed();

// Waits, without a time-out, until no lease is live under the session's legacy or v1
// directory (leases elsewhere are ignored).
rt::Task<Result<void>> wait_for_history_session_idle(std::filesystem::path sessions_dir, core::SessionId id);

// Live writer leases and whether a repair is active on `path` (tests and diagnostics).
struct HistoryPathActivity {
  std::uint64_t writers = 0;
  bool repair_active = false;
  friend bool operator==(const HistoryPathActivity&, const HistoryPathActivity&) = default;
};
HistoryPathActivity history_path_activity(const std::filesystem::path& resolved_path);

}  // namespace ow::daemon::history
