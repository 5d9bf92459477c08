#include "session_history/startup_wait.hpp"

namespace ow::session_history {

MigrationWaitVerdict migration_wait_deadline(bool migration_seen, std::chrono::nanoseconds since_start,
                                             std::chrono::nanoseconds since_first_progress,
                                             std::chrono::nanoseconds since_last_advance,
                                             std::chrono::nanoseconds startup_timeout,
                                             std::chrono::nanoseconds stall_limit, std::chrono::nanoseconds ceiling) {
  if (!migration_seen) return since_start >= startup_timeout ? MigrationWaitVerdict::TimedOut : MigrationWaitVerdict::Wait;
  if (since_last_advance >= stall_limit) return MigrationWaitVerdict::Stalled;
  if (since_first_progress >= ceiling) return MigrationWaitVerdict::CeilingExceeded;
  return MigrationWaitVerdict::Wait;
}

bool migration_wait_advanced(const std::optional<MigrationWaitSnapshot>& previous,
                             const MigrationWaitSnapshot& current) {
  if (!previous) return true;
  return previous->phase != current.phase || previous->records_done != current.records_done ||
         previous->bytes_staged != current.bytes_staged || previous->sublogs_done != current.sublogs_done ||
         previous->sublogs_total != current.sublogs_total;
}

}  // namespace ow::session_history
