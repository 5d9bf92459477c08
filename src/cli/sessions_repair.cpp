#include "cli/sessions_repair.hpp"

#include <unistd.h>

#include <string>
#include <string_view>

#include "base/log/log.hpp"
#include "base/write_all.hpp"
#include "cli/liveness_probe.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "session_history/repair.hpp"
#include "session_history/store.hpp"

namespace ow::cli {

namespace {

constexpr std::string_view kTarget = "ostrawind_cli::sessions";

using session_history::SessionHistoryError;

bool write_line(int fd, const std::string& text) { return base::write_all(fd, text + "\n"); }

int failed(const std::string& id, const std::string& text) {
  OW_LOG_ERROR(kTarget, "session history repair failed", {"error", text}, {"session_id", id});
  (void)write_line(STDERR_FILENO, "sessions repair failed for " + id + ": " + text);
  return 1;
}

int refused(const std::string& id, const SessionHistoryError& error) {
  const std::string message = "sessions repair refused for " + id + ": " + error.display();
  OW_LOG_WARN(kTarget, "session history repair refused", {"session_id", id}, {"error", error.display()});
  if (!write_line(STDERR_FILENO, message)) return failed(id, message + "; could not write stderr");
  return 1;
}

int reported(const std::string& id, const std::string& text) {
  if (!write_line(STDOUT_FILENO, text)) return failed(id, "could not write repair result");
  return 0;
}

// Damage that renumbering does not mend but a cut before it does.
bool beyond_renumbering(const SessionHistoryError& error) {
  return error.as<SessionHistoryError::RepairMalformedRecord>() || error.as<SessionHistoryError::RepairTornTail>() ||
         error.as<SessionHistoryError::RepairDecreasingCommittedAt>();
}

}  // namespace

int run_sessions_repair(const SessionsArgs& args) {
  const std::string id = args.command->session_id.as_str();
  auto dir = daemon::path_helpers::resolve_sessions_dir(args.sessions_dir);
  if (!dir) return failed(id, dir.error().display());
  auto roots = session_history::SessionStoreRoots::resolve_for_repair(*dir, args.command->session_id);
  if (!roots) return failed(id, "failed to resolve the sessions directory: " + roots.error().display());

  auto renumbered = session_history::repair_v1_order_corrupt_log_with_lock(*roots, args.command->session_id,
                                                                           daemon_liveness_probe);
  if (renumbered) {
    if (!renumbered->backup) {
      OW_LOG_INFO(kTarget, "session history is already valid", {"session_id", id});
      return reported(id, "Session " + id + " history is already valid; no changes made.");
    }
    OW_LOG_INFO(kTarget, "session history repaired", {"session_id", id}, {"backup_path", renumbered->backup->string()});
    return reported(id, "Repaired session " + id + " history; original log backed up to " + renumbered->backup->string() + ".");
  }
  if (!beyond_renumbering(renumbered.error())) return refused(id, renumbered.error());

  auto recovered = session_history::recover_v1_damaged_log_with_lock(*roots, args.command->session_id,
                                                                     daemon_liveness_probe);
  if (!recovered) return refused(id, recovered.error());
  if (!*recovered) return reported(id, "Session " + id + " history is already valid; no changes made.");
  const session_history::TailRecoveryOutcome& cut = **recovered;
  OW_LOG_INFO(kTarget, "session history recovered", {"session_id", id}, {"backup_path", cut.backup.string()},
              {"kept_records", cut.kept_records}, {"first_damaged_line", cut.first_damaged_line},
              {"dropped_lines", cut.dropped_lines});
  return reported(id, "Recovered session " + id + " history: kept the " + std::to_string(cut.kept_records) +
                          " records before line " + std::to_string(cut.first_damaged_line) + " and cut " +
                          std::to_string(cut.dropped_lines) + (cut.dropped_lines == 1 ? " line" : " lines") +
                          " from there; the damaged log is backed up at " + cut.backup.string() + ".");
}

}  // namespace ow::cli
