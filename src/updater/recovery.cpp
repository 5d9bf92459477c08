#include "updater/recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/file_ops.hpp"
#include "base/fs_seam.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "updater/canonical_json.hpp"
#include "updater/lock.hpp"
#include "updater/replace.hpp"
#include "updater/sanity.hpp"

namespace ow::updater {

namespace fs = std::filesystem;

namespace {

using RKind = RecoveryError::Kind;
using Result = std::expected<std::optional<RecoveryOutcome>, RecoveryError>;

constexpr std::string_view kHint = "Reinstall ostrawind to restore a working binary.";

std::unexpected<RecoveryError> unrecoverable(std::string detail) {
  return std::unexpected(RecoveryError{RKind::Unrecoverable, std::move(detail)});
}
std::unexpected<RecoveryError> recovery_io(int error_number = errno) {
  return std::unexpected(RecoveryError{RKind::Io, base::os_error_text(error_number)});
}

// Converts an updater failure of a step recovery calls.
#define OW_RECOVER_TRY(expr)                                                        \
  do {                                                                              \
    auto ow_step_ = (expr);                                                         \
    if (!ow_step_) return std::unexpected(RecoveryError::from(ow_step_.error()));   \
  } while (false)

bool present(const fs::path& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

std::expected<std::string, RecoveryError> file_sha256(const fs::path& p) {
  auto text = base::read_file_nofollow(p);
  if (!text) return std::unexpected(RecoveryError{RKind::Io, text.error().os_message()});
  return sha256_hex(*text);
}

bool matches(const fs::path& p, const std::string& sha) {
  if (!present(p)) return false;
  auto sum = file_sha256(p);
  return sum && *sum == sha;
}

std::expected<void, RecoveryError> unlink_synced(const fs::path& p) {
  if (base::file_system().unlink(p.c_str()) != 0) return recovery_io();
  OW_RECOVER_TRY(sync_parent_dir(p));
  return {};
}

std::expected<void, RecoveryError> make_backup_if_needed(const UpdateMarker& m) {
  const fs::path target = m.target_path, backup = m.backup_path;
  if (m.backup_path.empty() || !present(target) || present(backup)) return {};
  auto old = base::read_file_nofollow(target);
  if (!old) return std::unexpected(RecoveryError{RKind::Io, old.error().os_message()});
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return recovery_io();
  base::FileSystem& f = base::file_system();
  const int fd = f.open(backup.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return recovery_io();
  std::size_t done = 0;
  while (done < old->size()) {
    const ssize_t n = f.write(fd, old->data() + done, old->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      f.close(fd);
      return recovery_io(e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, st.st_mode & 07777) != 0 || f.fsync(fd) != 0) {
    const int e = errno;
    f.close(fd);
    return recovery_io(e);
  }
  if (f.close(fd) != 0) return recovery_io();
  OW_RECOVER_TRY(sync_parent_dir(backup));
  return {};
}

std::expected<void, RecoveryError> advance_to(const fs::path& dir, UpdateMarker& m, MarkerPhase phase) {
  m.phase = static_cast<std::uint8_t>(phase);
  OW_RECOVER_TRY(write_marker(dir, m));
  return {};
}

Result phase5(const fs::path& dir, UpdateMarker& m) {
  const fs::path target = m.target_path;
  if (present(target)) {
    base::FileSystem& f = base::file_system();
    // Read-only: the program recovering is usually the target itself, and a running executable
    // cannot be opened for writing (ETXTBSY). fchmod and fsync need no write access.
    const int fd = f.open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return recovery_io();
    (void)::fchmod(fd, 0755);
    (void)f.fsync(fd);
    f.close(fd);
  }
  if (!m.backup_path.empty() && present(m.backup_path))
    OW_TRY(unlink_synced(m.backup_path));
  if (present(m.temp_path))
    OW_TRY(unlink_synced(m.temp_path));
  OW_RECOVER_TRY(remove_marker(dir));
  return RecoveryOutcome::UpdateCompleted;
}

Result phase4(const fs::path& dir, UpdateMarker& m) {
  const fs::path target = m.target_path;
  auto sane = sanity_check(target, m.expected_version, m.target_id, std::nullopt);
  if (sane) {
    OW_TRY(advance_to(dir, m, MarkerPhase::Verified));
    return phase5(dir, m);
  }
  if (!m.backup_path.empty() && present(m.backup_path)) {
    if (base::file_system().rename(m.backup_path.c_str(), target.c_str()) != 0) return recovery_io();
    OW_RECOVER_TRY(sync_parent_dir(target));
    if (present(m.temp_path) && base::file_system().unlink(m.temp_path.c_str()) != 0 && errno != ENOENT) return recovery_io();
    OW_RECOVER_TRY(remove_marker(dir));
    return RecoveryOutcome::RolledBack;
  }
  return unrecoverable("sanity check failed and no backup exists to restore: " + sane.error().display());
}

std::expected<void, RecoveryError> swap_in(const UpdateMarker& m) {
  if (base::file_system().rename(m.temp_path.c_str(), m.target_path.c_str()) != 0) return recovery_io();
  OW_RECOVER_TRY(sync_parent_dir(m.target_path));
  return {};
}

Result phase2(const fs::path& dir, UpdateMarker& m) {
  {
    base::FileSystem& f = base::file_system();
    const int fd = f.open(m.temp_path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return recovery_io();
    if (::fchmod(fd, 0755) != 0 || f.fsync(fd) != 0) {
      const int e = errno;
      f.close(fd);
      return recovery_io(e);
    }
    if (f.close(fd) != 0) return recovery_io();
  }
  OW_TRY(make_backup_if_needed(m));
  OW_TRY(advance_to(dir, m, MarkerPhase::BackupReady));
  OW_TRY(swap_in(m));
  OW_TRY(advance_to(dir, m, MarkerPhase::Swapped));
  return phase4(dir, m);
}

Result phase3(const fs::path& dir, UpdateMarker& m) {
  if (matches(m.target_path, m.extracted_sha256)) {
    OW_TRY(advance_to(dir, m, MarkerPhase::Swapped));
    return phase4(dir, m);
  }
  if (matches(m.temp_path, m.extracted_sha256)) {
    OW_TRY(make_backup_if_needed(m));
    OW_TRY(swap_in(m));
    OW_TRY(advance_to(dir, m, MarkerPhase::Swapped));
    return phase4(dir, m);
  }
  if ((!m.backup_path.empty() && present(m.backup_path)) || present(m.target_path)) {
    OW_RECOVER_TRY(remove_marker(dir));
    return RecoveryOutcome::CleanedUp;
  }
  return unrecoverable("update temp file lost and target binary is missing");
}

Result phase1(const fs::path& dir, UpdateMarker& m) {
  if (matches(m.temp_path, m.extracted_sha256)) {
    OW_TRY(advance_to(dir, m, MarkerPhase::TempWritten));
    return phase2(dir, m);
  }
  if (present(m.temp_path) && base::file_system().unlink(m.temp_path.c_str()) != 0 && errno != ENOENT) return recovery_io();
  OW_RECOVER_TRY(remove_marker(dir));
  return RecoveryOutcome::CleanedUp;
}

}  // namespace

std::string_view recovery_outcome_name(RecoveryOutcome outcome) {
  switch (outcome) {
    case RecoveryOutcome::UpdateCompleted: return "UpdateCompleted";
    case RecoveryOutcome::RolledBack: return "RolledBack";
    case RecoveryOutcome::CleanedUp: return "CleanedUp";
  }
  return {};
}

RecoveryError RecoveryError::from(const UpdaterError& error) {
  if (error.kind == UpdaterError::Kind::ReplacementIo) return {Kind::Io, error.first};
  return {Kind::Unrecoverable, error.display()};
}

std::string RecoveryError::display() const {
  switch (kind) {
    case Kind::Unrecoverable: return fmt::format("unrecoverable update state: {}. {}", message, kHint);
    case Kind::Io: return "recovery i/o error: " + message;
    case Kind::MarkerParse: return "recovery marker parse error: " + message;
  }
  return {};
}

std::expected<std::optional<RecoveryOutcome>, RecoveryError> recover_from_marker(const fs::path& update_dir) {
  const fs::path marker_path = update_dir / kMarkerName;
  if (!present(marker_path)) return std::nullopt;
  auto text = base::read_file_nofollow(marker_path);
  if (!text) return std::unexpected(RecoveryError{RKind::Io, text.error().os_message()});
  if (auto unique = reject_duplicate_members(*text); !unique)
    return std::unexpected(RecoveryError{RKind::MarkerParse, unique.error().display()});
  auto parsed = rl::try_from_json<UpdateMarker>(*text);
  if (!parsed) return std::unexpected(RecoveryError{RKind::MarkerParse, parsed.error().display()});
  UpdateMarker m = std::move(*parsed);
  if (m.version != 1) return unrecoverable(fmt::format("unknown marker version: {}", m.version));
  auto lock = UpdateLock::acquire(update_dir / "update.lock");
  if (!lock) return std::unexpected(RecoveryError{RKind::Io, lock.error().display()});
  switch (m.phase) {
    case 1: return phase1(update_dir, m);
    case 2: return phase2(update_dir, m);
    case 3: return phase3(update_dir, m);
    case 4: return phase4(update_dir, m);
    case 5: return phase5(update_dir, m);
    default: return unrecoverable(fmt::format("unknown marker phase: {}", m.phase));
  }
}

}  // namespace ow::updater
