#include "session_history/migrate.hpp"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file_ops.hpp"
#include "base/fs_seam.hpp"
#include "base/log/log.hpp"
#include "base/try.hpp"
#include "core/message/legacy_tail.hpp"
#include "session_history/attachment_minter.hpp"
#include "session_history/legacy.hpp"
#include "session_history/manifest.hpp"
#include "session_history/reader.hpp"

namespace ow::session_history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMigrateTarget = "ostrawind_session_history::migrate";

std::unexpected<SessionHistoryError> io_error(std::string operation, const fs::path& path, int error_number) {
  return std::unexpected(SessionHistoryError(base::FileError{std::move(operation), path, error_number}));
}

std::unexpected<SessionHistoryError> invalid_state(std::string detail) {
  return std::unexpected(SessionHistoryError(SessionHistoryError::InvalidMigrationState{std::move(detail)}));
}

Result<void> create_dirs(const fs::path& dir, mode_t leaf_mode = 0777) {
  auto created = base::create_directories_durably(dir, leaf_mode);
  if (!created) return std::unexpected(SessionHistoryError(std::move(created.error())));
  return {};
}

Result<void> rename_path(const fs::path& from, const fs::path& to) {
  if (base::file_system().rename(from.c_str(), to.c_str()) != 0) return io_error("rename", to, errno);
  return {};
}

Result<void> remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return io_error("remove", dir, ec.value());
  return {};
}

void delete_journal(const fs::path& journal) { (void)base::file_system().unlink(journal.c_str()); }

fs::path parent_or_dot(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

bool lexists(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir_no_follow(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_no_follow(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<void> check_lock(const SessionStoreRoots& roots, const core::SessionId& id, const SessionStorageLock& lock) {
  auto same = OW_TRY(protects(lock, roots.lock_path(id)));
  if (!same) return invalid_state("storage lock does not protect the requested session");
  return {};
}

void emit(MigrationProgressSink& sink, MigrationProgressKind kind, std::uint64_t a = 0, std::uint64_t b = 0) {
  sink.on_event(MigrationProgressEvent{kind, MigrationProgressPhase::staging, a, b});
}
void started(MigrationProgressSink& sink, MigrationProgressPhase phase) {
  sink.on_event(MigrationProgressEvent{MigrationProgressKind::PhaseStarted, phase, 0, 0});
}
void finished(MigrationProgressSink& sink, MigrationProgressPhase phase) {
  sink.on_event(MigrationProgressEvent{MigrationProgressKind::PhaseFinished, phase, 0, 0});
}

// Normalizes, converts and writes one legacy log; `on_record` runs after each record.
Result<std::uint64_t> convert_messages(std::vector<core::Message> legacy, const fs::path& target,
                                       const core::SyncLineageId& lineage, base::Timestamp started_at,
                                       const core::CredentialInventory& inventory,
                                       const std::function<void(std::uint64_t)>& on_record,
                                       const ProgressSink& on_write) {
  StoreAttachmentMinter minter(parent_or_dot(target), std::make_shared<const core::CredentialInventory>(inventory));
  core::NormalizedLog normalized = core::normalize_legacy_fencepost_tails(std::move(legacy));
  std::string buffer;
  std::uint64_t count = 0;
  for (core::Message& message : normalized.messages) {
    const HistoryRecordV1 record =
        convert_legacy_record(std::move(message), count, lineage, started_at, inventory, minter);
    if (auto appended = append_line(buffer, record); !appended) return std::unexpected(SessionHistoryError(
        rl::ReadError{rl::ReadError::Class::data, appended.error().what(), std::nullopt}));
    ++count;
    if (on_record) on_record(count);
  }
  if (auto failure = minter.take_capture_failure()) return std::unexpected(failure->into_session_history_error());
  OW_TRY(write_file_durably_with_progress(
      target, std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()), on_write));
  return count;
}

std::string display_size(const std::optional<std::uint64_t>& bytes) {
  return bytes ? std::to_string(*bytes) : std::string("unknown");
}

std::mutex g_observer_mutex;
RecoveryRowObserver g_observer;

void observe(RecoveryRow row) {
  std::lock_guard guard(g_observer_mutex);
  if (g_observer) g_observer(row);
}

}  // namespace

bool is_subagent_log_name(std::string_view name) { return name.starts_with("subagent-") && name.ends_with(".jsonl"); }

Result<std::uint64_t> stage_main_history_with_progress(const fs::path& staging_dir, const fs::path& legacy_log,
                                                       const core::SyncLineageId& lineage, base::Timestamp started_at,
                                                       const core::CredentialInventory& inventory,
                                                       MigrationProgressSink& sink) {
  std::uint64_t read_bytes = 0;
  bool reported = false;
  auto legacy = OW_TRY(read_legacy_history_with_progress(legacy_log, [&](std::uint64_t bytes) {
    read_bytes = bytes;
    reported = true;
    emit(sink, MigrationProgressKind::MainLogProgress, 0, bytes);
  }));
  if (!reported) emit(sink, MigrationProgressKind::MainLogProgress, 0, 0);
  std::uint64_t records = 0;
  return convert_messages(
      std::move(legacy.messages), staging_dir / "log.jsonl", lineage, started_at, inventory,
      [&](std::uint64_t done) {
        records = done;
        emit(sink, MigrationProgressKind::MainLogProgress, done, read_bytes);
      },
      [&](std::uint64_t written) {
        emit(sink, MigrationProgressKind::MainLogProgress, records, saturating_add(read_bytes, written));
      });
}

Result<std::uint64_t> convert_subagent_log_with_progress(const fs::path& source, const fs::path& target,
                                                         const core::SyncLineageId& lineage,
                                                         base::Timestamp started_at,
                                                         const core::CredentialInventory& inventory,
                                                         MigrationProgressSink& sink) {
  struct stat st{};
  if (::stat(source.c_str(), &st) != 0) return 0;
  OW_TRY(reject_symlink(source));
  auto legacy = OW_TRY(read_legacy_history_with_progress(
      source, [&](std::uint64_t bytes) { emit(sink, MigrationProgressKind::SubagentBytesRead, bytes); }));
  return convert_messages(std::move(legacy.messages), target, lineage, started_at, inventory, {}, {});
}

Result<std::uint64_t> staged_log_is_valid_with_progress(const fs::path& staging_dir, MigrationProgressSink& sink) {
  auto staged = OW_TRY(read_v1_history_with_progress(
      staging_dir / "log.jsonl", [&](std::uint64_t bytes) { emit(sink, MigrationProgressKind::ValidationBytesRead, bytes); }));
  if (staged.torn_tail) return invalid_state("staging has a torn tail");
  return staged.records.size();
}

Result<MigrationOutcome> migrate_session_with_progress_locked(const SessionStoreRoots& roots, const core::SessionId& id,
                                                              const core::CredentialInventory& inventory,
                                                              base::Timestamp started_at, MigrationProgressSink& sink,
                                                              const SessionStorageLock& lock) {
  OW_TRY(check_lock(roots, id, lock));
  OW_TRY(recover_incomplete_locked(roots, id, lock));
  const fs::path legacy_dir = roots.legacy_session(id);
  const fs::path v1_dir = roots.v1_session(id);
  switch (roots.locate(id)) {
    case SessionLocation::V1:
      return MigrationOutcome{v1_dir, std::nullopt};
    case SessionLocation::Missing:
      return std::unexpected(SessionHistoryError(SessionHistoryError::HistoryUnavailable{}));
    case SessionLocation::Conflict:
      return std::unexpected(SessionHistoryError(SessionHistoryError::ConflictingTrees{}));
    case SessionLocation::Legacy:
      break;
  }
  const fs::path legacy_log = legacy_dir / "log.jsonl";
  OW_TRY(reject_symlink_dir(legacy_dir));
  OW_TRY(reject_symlink_file(legacy_log));

  const fs::path migration_dir = roots.migration_session(id);
  const fs::path staging = roots.staging_dir(id);
  const fs::path backup = roots.backup_dir(id);
  if (lexists(staging)) OW_TRY(remove_tree(staging));
  OW_TRY(create_dirs(migration_dir));
  // The staging root becomes the session directory: private from the start.
  if (base::file_system().mkdir(staging.c_str(), 0700) != 0) return io_error("mkdir", staging, errno);

  OW_TRY(write_journal(roots, id, MigrationPhase::staging, started_at));
  started(sink, MigrationProgressPhase::staging);
  finished(sink, MigrationProgressPhase::staging);

  const core::SyncLineageId lineage = core::SyncLineageId::random();
  std::optional<std::uint64_t> legacy_bytes;
  if (struct stat st{}; ::stat(legacy_log.c_str(), &st) == 0) legacy_bytes = static_cast<std::uint64_t>(st.st_size);
  OW_LOG_INFO(kMigrateTarget, "session migration: converting main history", {"session", id.as_str()},
              {"legacy_bytes", display_size(legacy_bytes)});
  started(sink, MigrationProgressPhase::main_log);
  auto converted = OW_TRY(stage_main_history_with_progress(staging, legacy_log, lineage, started_at, inventory, sink));
  finished(sink, MigrationProgressPhase::main_log);
  OW_LOG_INFO(kMigrateTarget, "session migration: converted main history", {"session", id.as_str()},
              {"records", std::to_string(converted)}, {"legacy_bytes", display_size(legacy_bytes)});

  struct Entry {
    std::string name;
    fs::file_status status;
    std::error_code status_error;
  };
  std::vector<Entry> entries;
  {
    std::error_code ec;
    fs::directory_iterator it(legacy_dir, ec);
    if (ec) return io_error("read_dir", legacy_dir, ec.value());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return io_error("read_dir", legacy_dir, ec.value());
      Entry entry{it->path().filename().string(), {}, {}};
      entry.status = it->symlink_status(entry.status_error);
      entries.push_back(std::move(entry));
    }
    if (ec) return io_error("read_dir", legacy_dir, ec.value());
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.name < y.name; });
  const auto reserved = [](std::string_view name) {
    return name == "log.jsonl" || name == "staging" || name == "startup.json";
  };
  std::uint64_t total = 0;
  for (const Entry& entry : entries)
    if (!entry.status_error && fs::is_regular_file(entry.status) && is_subagent_log_name(entry.name)) ++total;

  started(sink, MigrationProgressPhase::subagents);
  std::uint64_t done = 0;
  for (const Entry& entry : entries) {
    if (reserved(entry.name)) continue;
    if (entry.status_error) return io_error("stat", legacy_dir / entry.name, entry.status_error.value());
    if (fs::is_directory(entry.status) || !is_subagent_log_name(entry.name)) continue;
    auto records = OW_TRY(convert_subagent_log_with_progress(legacy_dir / entry.name, staging / entry.name, lineage,
                                                      started_at, inventory, sink));
    ++done;
    emit(sink, MigrationProgressKind::SubagentConverted, done, total);
    OW_LOG_INFO(kMigrateTarget, "session migration: converted subagent history", {"session", id.as_str()},
                {"subagent", entry.name}, {"records", std::to_string(records)}, {"converted", std::to_string(done)},
                {"total", std::to_string(total)});
  }
  finished(sink, MigrationProgressPhase::subagents);

  started(sink, MigrationProgressPhase::copy_siblings);
  std::uint64_t copied = 0;
  for (const Entry& entry : entries) {
    const fs::path source = legacy_dir / entry.name;
    if (entry.status_error) return io_error("stat", source, entry.status_error.value());
    std::uint64_t base = copied;
    const ProgressSink progress = [&](std::uint64_t bytes) {
      copied = saturating_add(base, bytes);
      emit(sink, MigrationProgressKind::SiblingBytesCopied, copied);
    };
    if (fs::is_directory(entry.status)) {
      OW_TRY(copy_dir_recursive_with_progress(source, staging / entry.name, progress));
      continue;
    }
    if (reserved(entry.name) || is_subagent_log_name(entry.name)) continue;
    OW_TRY(reject_symlink(source));
    auto bytes = base::read_file_nofollow(source);
    if (!bytes) return std::unexpected(SessionHistoryError(std::move(bytes.error())));
    OW_TRY(write_file_durably_with_progress(
        staging / entry.name, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
        progress));
    OW_TRY(copy_file_permissions(source, staging / entry.name));
  }
  finished(sink, MigrationProgressPhase::copy_siblings);

  const SessionFormatManifest manifest{kFormatVersion, id, started_at, started_at};
  OW_TRY(write_durably(manifest, staging));
  OW_TRY(fsync_dir(staging));

  started(sink, MigrationProgressPhase::validate);
  auto staged = OW_TRY(staged_log_is_valid_with_progress(staging, sink));
  if (staged != converted)
    return invalid_state(fmt::format("staged record count {} != legacy count {}", staged, converted));
  {
    std::error_code ec;
    fs::directory_iterator it(staging, ec);
    if (ec) return io_error("read_dir", staging, ec.value());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return io_error("read_dir", staging, ec.value());
      const std::string name = it->path().filename().string();
      if (!is_subagent_log_name(name) || !is_regular_no_follow(it->path())) continue;
      if (auto sub = read_v1_history(it->path()); !sub)
        return invalid_state("staged subagent log failed strict validation: " + sub.error().display());
    }
    if (ec) return io_error("read_dir", staging, ec.value());
  }
  finished(sink, MigrationProgressPhase::validate);

  OW_TRY(write_journal(roots, id, MigrationPhase::staged, started_at));
  OW_LOG_INFO(kMigrateTarget, "session migration: moving legacy root to backup", {"session", id.as_str()},
              {"backup", backup.string()});
  emit(sink, MigrationProgressKind::LegacyRootMoving);
  OW_TRY(rename_path(legacy_dir, backup));
  OW_TRY(fsync_dir(roots.legacy_dir()));
  OW_TRY(fsync_dir(migration_dir));
  OW_TRY(write_journal(roots, id, MigrationPhase::legacy_moved, started_at));

  if (lexists(v1_dir)) return std::unexpected(SessionHistoryError(SessionHistoryError::ConflictingTrees{}));
  OW_TRY(create_dirs(roots.v1_dir()));
  OW_LOG_INFO(kMigrateTarget, "session migration: publishing staged root", {"session", id.as_str()}, {"v1", v1_dir.string()});
  started(sink, MigrationProgressPhase::publish);
  OW_TRY(rename_path(staging, v1_dir));
  OW_TRY(fsync_dir(roots.v1_dir()));
  OW_TRY(fsync_dir(migration_dir));
  emit(sink, MigrationProgressKind::StagedRootPublished);
  finished(sink, MigrationProgressPhase::publish);

  OW_TRY(write_journal(roots, id, MigrationPhase::published, started_at));
  delete_journal(roots.journal_path(id));
  return MigrationOutcome{v1_dir, backup};
}

// --- journal ---

std::string_view phase_name(MigrationPhase phase) {
  switch (phase) {
    case MigrationPhase::staging:
      return "staging";
    case MigrationPhase::staged:
      return "staged";
    case MigrationPhase::legacy_moved:
      return "legacy_moved";
    case MigrationPhase::published:
      return "published";
  }
  return "staging";
}

std::string journal_text(const core::SessionId& id, MigrationPhase phase, base::Timestamp started_at,
                         base::Timestamp updated_at) {
  return fmt::format("{{\n  \"session_id\": \"{}\",\n  \"phase\": \"{}\",\n  \"started_at\": \"{}\",\n  \"updated_at\": \"{}\"\n}}",
                     id.as_str(), phase_name(phase), base::format_rfc3339(started_at),
                     base::format_rfc3339(updated_at));
}

Result<void> write_journal(const SessionStoreRoots& roots, const core::SessionId& id, MigrationPhase phase,
                           base::Timestamp started_at) {
  OW_TRY(create_dirs(roots.migration_session(id)));
  return write_file_durably(roots.journal_path(id), journal_text(id, phase, started_at, base::now_utc()));
}

// --- recovery ---

bool v1_tree_is_authoritative(const SessionStoreRoots& roots, const core::SessionId& id) {
  const fs::path v1 = roots.v1_session(id);
  if (!read(v1, id)) return false;
  const fs::path log = v1 / "log.jsonl";
  if (!lexists(log)) return true;
  return read_v1_history(log).has_value();
}

std::string_view row_name(RecoveryRow row) {
  static constexpr std::string_view names[] = {"a", "b1", "b2", "c1", "c2", "c3", "d1", "d2", "d3"};
  return names[static_cast<int>(row)];
}

RecoveryRow decide_recovery_row(const RecoveryFacts& f) {
  if (f.v1_dir && f.v1_authoritative) return RecoveryRow::a;
  if (!f.journal && f.staging && !f.backup) {
    if (!f.legacy_dir && !f.v1_dir) return RecoveryRow::b1;
    return RecoveryRow::b2;
  }
  if (!f.backup) {
    if (!f.staging) return RecoveryRow::c1;
    if (!f.legacy_dir && !f.v1_dir) return RecoveryRow::c2;
    return RecoveryRow::c3;
  }
  if (f.staging_matches_backup && f.staging) return RecoveryRow::d1;
  if (f.legacy_exists) return RecoveryRow::d2;
  return RecoveryRow::d3;
}

bool staging_matches_backup(const SessionStoreRoots& roots, const core::SessionId& id, bool journal) {
  const fs::path staging = roots.staging_dir(id);
  const fs::path backup_log = roots.backup_dir(id) / "log.jsonl";
  if (journal) {
    IgnoreMigrationProgress ignore;
    auto staged = staged_log_is_valid_with_progress(staging, ignore);
    if (!staged) return false;
    auto legacy = read_legacy_history(backup_log);
    return legacy && legacy->messages.size() == *staged;
  }
  auto staged = read_v1_history(staging / "log.jsonl");
  if (!staged || staged->torn_tail) return false;
  auto legacy = read_legacy_history(backup_log);
  if (!legacy || legacy->torn_tail || legacy->messages.size() != staged->records.size()) return false;
  for (std::size_t i = 0; i < staged->records.size(); ++i)
    if (!(staged->records[i].message == legacy->messages[i])) return false;
  return true;
}

void set_recovery_row_observer(RecoveryRowObserver observer) {
  std::lock_guard guard(g_observer_mutex);
  g_observer = std::move(observer);
}

Result<RecoveryOutcome> recover_incomplete_locked(const SessionStoreRoots& roots, const core::SessionId& id,
                                                  const SessionStorageLock& lock) {
  OW_TRY(check_lock(roots, id, lock));
  const fs::path migration_dir = roots.migration_session(id);
  const fs::path staging = roots.staging_dir(id);
  const fs::path backup = roots.backup_dir(id);
  const fs::path v1 = roots.v1_session(id);
  const fs::path legacy = roots.legacy_session(id);
  const fs::path journal = roots.journal_path(id);
  const bool j = is_regular_no_follow(journal);

  if (is_dir_no_follow(legacy) && !lexists(legacy / "log.jsonl") &&
      (v1_tree_is_authoritative(roots, id) || is_dir_no_follow(backup))) {
    OW_TRY(create_dirs(migration_dir));
    fs::path target = roots.recreated_stub_dir(id);
    for (std::uint64_t n = 1; lexists(target); n = n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1)
      target = migration_dir / fmt::format("recreated-stub-{}", n);
    OW_TRY(rename_path(legacy, target));
    OW_TRY(fsync_dir(roots.legacy_dir()));
    OW_TRY(fsync_dir(migration_dir));
  }
  if (roots.locate(id) == SessionLocation::Conflict) return std::unexpected(SessionHistoryError(SessionHistoryError::ConflictingTrees{}));
  if (!j && !lexists(staging) && !lexists(backup)) return RecoveryOutcome::NothingToRecover;

  RecoveryFacts facts;
  facts.journal = j;
  facts.staging = is_dir_no_follow(staging);
  facts.backup = is_dir_no_follow(backup);
  facts.legacy_dir = is_dir_no_follow(legacy);
  facts.legacy_exists = lexists(legacy);
  facts.v1_dir = is_dir_no_follow(v1);
  facts.v1_authoritative = facts.v1_dir && v1_tree_is_authoritative(roots, id);
  if (facts.backup && facts.staging && !(facts.v1_dir && facts.v1_authoritative))
    facts.staging_matches_backup = staging_matches_backup(roots, id, j);
  const RecoveryRow row = decide_recovery_row(facts);
  observe(row);
  OW_LOG_INFO(kMigrateTarget, "session migration recovery", {"session", id.as_str()}, {"row", std::string(row_name(row))});
  switch (row) {
    case RecoveryRow::a:
      if (lexists(staging)) OW_TRY(remove_tree(staging));
      delete_journal(journal);
      OW_TRY(fsync_dir(migration_dir));
      return RecoveryOutcome::Published;
    case RecoveryRow::b1:
    case RecoveryRow::c2:
      return invalid_state("staging exists without any authoritative tree");
    case RecoveryRow::b2:
      OW_TRY(remove_tree(staging));
      OW_TRY(fsync_dir(migration_dir));
      return RecoveryOutcome::StagingDiscarded;
    case RecoveryRow::c1:
      delete_journal(journal);
      return RecoveryOutcome::NothingToRecover;
    case RecoveryRow::c3:
      OW_TRY(remove_tree(staging));
      delete_journal(journal);
      OW_TRY(fsync_dir(migration_dir));
      return RecoveryOutcome::StagingDiscarded;
    case RecoveryRow::d1:
      OW_TRY(create_dirs(roots.v1_dir()));
      OW_TRY(rename_path(staging, v1));
      OW_TRY(fsync_dir(roots.v1_dir()));
      OW_TRY(fsync_dir(migration_dir));
      delete_journal(journal);
      return RecoveryOutcome::Published;
    case RecoveryRow::d2:
      return invalid_state("legacy and backup both present after failed publish");
    case RecoveryRow::d3:
      OW_TRY(create_dirs(roots.legacy_dir()));
      OW_TRY(rename_path(backup, legacy));
      OW_TRY(fsync_dir(roots.legacy_dir()));
      if (lexists(staging)) OW_TRY(remove_tree(staging));
      delete_journal(journal);
      OW_TRY(fsync_dir(migration_dir));
      return RecoveryOutcome::RolledBack;
  }
  return RecoveryOutcome::NothingToRecover;
}

}  // namespace ow::session_history
