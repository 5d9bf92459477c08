// Decisions the front end makes while it waits for a daemon that may be migrating its session:
// whether to keep waiting, and whether the migration moved since the last poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/record/decl.hpp"

namespace ow::session_history {

// The migration's phases in their order.
enum class MigrationProgressPhase : std::uint8_t { staging, main_log, subagents, copy_siblings, validate, publish };
OW_RL_DECLARE(MigrationProgressPhase);

// A "migrating" start-up status as read from the daemon's startup.json.
struct MigrationWaitSnapshot {
  MigrationProgressPhase phase = MigrationProgressPhase::staging;
  std::uint64_t records_done = 0;
  std::optional<std::uint64_t> records_total;
  std::uint64_t sublogs_done = 0;
  std::optional<std::uint64_t> sublogs_total;
  std::uint64_t bytes_staged = 0;
  friend bool operator==(const MigrationWaitSnapshot&, const MigrationWaitSnapshot&) = default;
};

enum class MigrationWaitVerdict { Wait, TimedOut, Stalled, CeilingExceeded };

// Before a migration is seen: TimedOut once the start-up time-out has passed. Once seen:
// Stalled when no advance came within the stall limit (this wins), CeilingExceeded when the
// first progress is older than the ceiling. Every comparison is "at least".
MigrationWaitVerdict migration_wait_deadline(bool migration_seen, std::chrono::nanoseconds since_start,
                                             std::chrono::nanoseconds since_first_progress,
                                             std::chrono::nanoseconds since_last_advance,
                                             std::chrono::nanoseconds startup_timeout,
                                             std::chrono::nanoseconds stall_limit, std::chrono::nanoseconds ceiling);

// Whether the migration moved: always without a previous snapshot; otherwise a change of phase,
// records_done, bytes_staged, sublogs_done or sublogs_total (records_total is not compared).
bool migration_wait_advanced(const std::optional<MigrationWaitSnapshot>& previous,
                             const MigrationWaitSnapshot& current);

}  // namespace ow::session_history
