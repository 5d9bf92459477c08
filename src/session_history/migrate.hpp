// Moving a legacy session into the v1 store, and the recovery that finishes or undoes a move
// that was cut short. The legacy tree is never edited: a complete v1 tree is built in a
// staging directory, validated, the legacy directory is renamed into a backup and the staging
// directory renamed into the v1 root; a journal names the last completed phase.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/timestamp.hpp"
#include "core/ids/session_id.hpp"
#include "core/state/secret_scrub.hpp"
#include "core/sync/sync_ids.hpp"
#include "session_history/error.hpp"
#include "session_history/lock.hpp"
#include "session_history/startup_wait.hpp"
#include "session_history/store.hpp"

namespace ow::session_history {

enum class MigrationProgressKind : std::uint8_t {
  PhaseStarted,          // phase
  PhaseFinished,         // phase
  MainLogProgress,       // a: records converted, b: bytes processed
  SubagentBytesRead,     // a: bytes of the current sub-agent log read
  SubagentConverted,     // a: sub-agent logs converted, b: total
  SiblingBytesCopied,    // a: bytes of sibling files copied
  ValidationBytesRead,   // a: bytes of the staged main log read
  LegacyRootMoving,      // just before the legacy directory becomes the backup
  StagedRootPublished,   // right after the staging directory became the v1 directory
};

struct MigrationProgressEvent {
  MigrationProgressKind kind = MigrationProgressKind::PhaseStarted;
  MigrationProgressPhase phase = MigrationProgressPhase::staging;   // kinds PhaseStarted/Finished only
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  friend bool operator==(const MigrationProgressEvent&, const MigrationProgressEvent&) = default;
};

class MigrationProgressSink {
 public:
  virtual ~MigrationProgressSink() = default;
  virtual void on_event(const MigrationProgressEvent& event) = 0;
};

class IgnoreMigrationProgress final : public MigrationProgressSink {
 public:
  void on_event(const MigrationProgressEvent&) override {}
};

struct MigrationOutcome {
  std::filesystem::path v1_dir;
  std::optional<std::filesystem::path> backup_dir;   // absent when the session was already v1
};

// True when the name starts with "subagent-" and ends with ".jsonl".
bool is_subagent_log_name(std::string_view name);

// Converts the legacy log into staging/log.jsonl (a torn last line is dropped); the number of
// records written.
Result<std::uint64_t> stage_main_history_with_progress(const std::filesystem::path& staging_dir,
                                                       const std::filesystem::path& legacy_log,
                                                       const core::SyncLineageId& lineage, base::Timestamp started_at,
                                                       const core::CredentialInventory& inventory,
                                                       MigrationProgressSink& sink);
// 0 and nothing written when the source cannot be examined (following links).
Result<std::uint64_t> convert_subagent_log_with_progress(const std::filesystem::path& source,
                                                         const std::filesystem::path& target,
                                                         const core::SyncLineageId& lineage,
                                                         base::Timestamp started_at,
                                                         const core::CredentialInventory& inventory,
                                                         MigrationProgressSink& sink);
// The record count of staging/log.jsonl read strictly; a torn tail is InvalidMigrationState.
Result<std::uint64_t> staged_log_is_valid_with_progress(const std::filesystem::path& staging_dir,
                                                        MigrationProgressSink& sink);

// Runs recovery first, then migrates a legacy session; a v1 session is returned as it is.
// `lock` must be the held storage lock of this session.
Result<MigrationOutcome> migrate_session_with_progress_locked(const SessionStoreRoots& roots, const core::SessionId& id,
                                                              const core::CredentialInventory& inventory,
                                                              base::Timestamp started_at, MigrationProgressSink& sink,
                                                              const SessionStorageLock& lock);

// --- journal and recovery ---

enum class MigrationPhase { staging, staged, legacy_moved, published };
std::string_view phase_name(MigrationPhase phase);

// The journal's text: a two-space indented object without a final line feed.
std::string journal_text(const core::SessionId& id, MigrationPhase phase, base::Timestamp started_at,
                         base::Timestamp updated_at);
// Creates the migration directory when missing and replaces journal.json durably.
Result<void> write_journal(const SessionStoreRoots& roots, const core::SessionId& id, MigrationPhase phase,
                           base::Timestamp started_at);

enum class RecoveryOutcome { NothingToRecover, Published, RolledBack, StagingDiscarded };

// The manifest of V reads for this session, and V/log.jsonl is absent or reads strictly (a torn
// tail still counts as readable).
bool v1_tree_is_authoritative(const SessionStoreRoots& roots, const core::SessionId& id);

// What is on disk when recovery decides; `staging_matches_backup` is only asked for when the
// backup and the staging are both directories.
struct RecoveryFacts {
  bool journal = false;
  bool staging = false;
  bool backup = false;
  bool legacy_dir = false;
  bool legacy_exists = false;
  bool v1_dir = false;
  bool v1_authoritative = false;
  bool staging_matches_backup = false;
};

enum class RecoveryRow { a, b1, b2, c1, c2, c3, d1, d2, d3 };
std::string_view row_name(RecoveryRow row);
RecoveryRow decide_recovery_row(const RecoveryFacts& facts);

// Whether the staging tree is a faithful conversion of the backup (counts only with a journal,
// message by message without one).
bool staging_matches_backup(const SessionStoreRoots& roots, const core::SessionId& id, bool journal);

// Observes each row recovery takes (tests and the kill-point report).
using RecoveryRowObserver = std::function<void(RecoveryRow)>;
void set_recovery_row_observer(RecoveryRowObserver observer);

Result<RecoveryOutcome> recover_incomplete_locked(const SessionStoreRoots& roots, const core::SessionId& id,
                                                  const SessionStorageLock& lock);

}  // namespace ow::session_history
