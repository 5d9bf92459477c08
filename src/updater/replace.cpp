#include "updater/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/digest.hpp"
#include "base/errno_text.hpp"
#include "base/fs_seam.hpp"
#include "base/hex.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "updater/lock.hpp"
#include "updater/sanity.hpp"

namespace ow::updater {

namespace fs = std::filesystem;

namespace {

using Kind = UpdaterError::Kind;

std::unexpected<UpdaterError> io_fail(int error_number = errno) {
  return std::unexpected(UpdaterError::make(Kind::ReplacementIo, base::os_error_text(error_number)));
}
std::unexpected<UpdaterError> failed(std::string text) {
  return std::unexpected(UpdaterError::make(Kind::ReplacementFailed, std::move(text)));
}

// Opens with the seam, writes everything, syncs and closes; the descriptor never leaks.
std::expected<void, UpdaterError> write_synced(const fs::path& path, std::string_view bytes, mode_t mode) {
  base::FileSystem& f = base::file_system();
  const int fd = f.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return io_fail();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = f.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      f.close(fd);
      return io_fail(e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (f.fsync(fd) != 0) {
    const int e = errno;
    f.close(fd);
    return io_fail(e);
  }
  if (f.close(fd) != 0) return io_fail();
  return {};
}

std::expected<void, UpdaterError> rename_synced(const fs::path& from, const fs::path& to) {
  if (base::file_system().rename(from.c_str(), to.c_str()) != 0) return io_fail();
  return sync_parent_dir(to);
}

std::expected<void, UpdaterError> unlink_if_present(const fs::path& path) {
  if (base::file_system().unlink(path.c_str()) != 0 && errno != ENOENT) return io_fail();
  return {};
}

std::expected<void, UpdaterError> write_phase(const fs::path& update_dir, UpdateMarker& marker, MarkerPhase phase) {
  marker.phase = static_cast<std::uint8_t>(phase);
  return write_marker(update_dir, marker);
}

std::string path_text(const fs::path& p) { return base::utf8_lossy(p.native()); }

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  const auto sum = base::sha256(bytes);
  return base::hex_encode(std::span<const std::uint8_t>(sum.data(), sum.size()));
}

std::expected<void, UpdaterError> sync_file(const fs::path& path) {
  base::FileSystem& f = base::file_system();
  const int fd = f.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return io_fail();
  const int synced = f.fsync(fd);
  const int e = errno;
  f.close(fd);
  if (synced != 0) return io_fail(e);
  return {};
}

std::expected<void, UpdaterError> sync_parent_dir(const fs::path& path) {
  if (!path.has_parent_path())
    return std::unexpected(UpdaterError::make(Kind::ReplacementIo, "path has no parent"));
  base::FileSystem& f = base::file_system();
  const int fd = f.open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return io_fail();
  const int synced = f.fsync(fd);
  const int e = errno;
  f.close(fd);
  if (synced != 0) return io_fail(e);
  return {};
}

std::expected<void, UpdaterError> write_marker(const fs::path& update_dir, const UpdateMarker& marker) {
  std::string text;
  try {
    text = rl::to_json(marker);
  } catch (const std::exception& e) {
    return std::unexpected(UpdaterError::make(Kind::Deserialization, e.what()));
  }
  const fs::path temp = update_dir / kMarkerTempName;
  OW_TRY(write_synced(temp, text, 0600));
  return rename_synced(temp, update_dir / kMarkerName);
}

std::expected<void, UpdaterError> remove_marker(const fs::path& update_dir) {
  const fs::path marker = update_dir / kMarkerName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(marker, ec))) return {};
  if (base::file_system().unlink(marker.c_str()) != 0) return io_fail();
  return sync_parent_dir(marker);
}

std::expected<void, UpdaterError> validate_target_path(const fs::path& target, const TargetFacts& facts) {
  const std::string text = path_text(target);
  if (facts.is_symlink) return std::unexpected(UpdaterError::make(Kind::TargetIsSymlink, text));
  for (const std::string_view prefix : {"/opt/homebrew", "/usr/local/Cellar", "/usr/local/Homebrew", "/home/linuxbrew/.linuxbrew"})
    if (text.starts_with(prefix)) return std::unexpected(UpdaterError::make(Kind::HomebrewManaged, text));
  if (facts.dir_mode & 022) return std::unexpected(UpdaterError::make(Kind::ParentDirWritable, text));
  if (facts.dir_owner != facts.effective_uid)
    return std::unexpected(UpdaterError::make(Kind::NotOwnedByCurrentUser, std::to_string(facts.dir_owner),
                                              std::to_string(facts.effective_uid)));
  if (facts.target_exists && facts.target_owner != facts.effective_uid)
    return std::unexpected(UpdaterError::make(Kind::NotOwnedByCurrentUser, std::to_string(facts.target_owner),
                                              std::to_string(facts.effective_uid)));
  return {};
}

std::expected<void, UpdaterError> perform_replacement(std::string_view executable, const fs::path& target,
                                                      const fs::path& update_dir, std::string_view expected_version,
                                                      std::string_view target_id) {
  auto lock = OW_TRY(UpdateLock::acquire(update_dir / "update.lock"));
  TargetFacts facts;
  facts.effective_uid = ::geteuid();
  struct stat st {};
  facts.is_symlink = ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (!target.has_parent_path()) return failed("target path has no parent directory");
  const fs::path dir = target.parent_path();
  {
    base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0 || ::fstat(dfd.get(), &st) != 0) return io_fail();
    facts.dir_owner = st.st_uid;
    facts.dir_mode = st.st_mode;
  }
  if (!facts.is_symlink) {
    base::UniqueFd tfd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (tfd.get() >= 0) {
      if (::fstat(tfd.get(), &st) != 0) return io_fail();
      facts.target_exists = true;
      facts.target_owner = st.st_uid;
    } else if (errno != ENOENT) {
      return io_fail();
    }
  }
  OW_TRY(validate_target_path(target, facts));
  const std::string digest = sha256_hex(executable);
  const fs::path temp = dir / kTempName;
  const fs::path backup = dir / kBackupName;
  std::error_code ec;
  const bool existed = fs::exists(target, ec);
  UpdateMarker marker{1,
                      1,
                      std::string(target_id),
                      std::string(expected_version),
                      digest,
                      path_text(target),
                      path_text(temp),
                      existed ? path_text(backup) : std::string()};
  OW_TRY(write_phase(update_dir, marker, MarkerPhase::Prepared));
  OW_TRY(write_synced(temp, executable, 0600));
  OW_TRY(write_phase(update_dir, marker, MarkerPhase::TempWritten));
  {
    base::FileSystem& f = base::file_system();
    const int fd = f.open(temp.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return io_fail();
    if (::fchmod(fd, 0755) != 0 || f.fsync(fd) != 0) {
      const int e = errno;
      f.close(fd);
      return io_fail(e);
    }
    if (f.close(fd) != 0) return io_fail();
  }
  if (existed) {
    // The backup keeps the old executable's bytes and permission bits.
    std::string old;
    {
      auto text = base::read_file_nofollow(target);
      if (!text) return io_fail(text.error().error_number);
      old = std::move(*text);
    }
    if (::stat(target.c_str(), &st) != 0) return io_fail();
    OW_TRY(unlink_if_present(backup));
    OW_TRY(write_synced(backup, old, 0600));
    if (::chmod(backup.c_str(), st.st_mode & 07777) != 0) return io_fail();
    OW_TRY(sync_file(backup));
    OW_TRY(sync_parent_dir(backup));
  }
  OW_TRY(write_phase(update_dir, marker, MarkerPhase::BackupReady));
  OW_TRY(rename_synced(temp, target));
  OW_TRY(write_phase(update_dir, marker, MarkerPhase::Swapped));
  auto sane = sanity_check(target, expected_version, target_id, std::nullopt);
  if (sane) {
    OW_TRY(write_phase(update_dir, marker, MarkerPhase::Verified));
    OW_TRY(unlink_if_present(backup));
    OW_TRY(remove_marker(update_dir));
    OW_TRY(sync_parent_dir(target));
    return {};
  }
  if (fs::exists(fs::symlink_status(backup, ec))) {
    OW_TRY(rename_synced(backup, target));
  } else if (!marker.backup_path.empty()) {
    return failed("backup file missing during sanity-check rollback");
  }
  OW_TRY(unlink_if_present(temp));
  OW_TRY(remove_marker(update_dir));
  OW_TRY(sync_parent_dir(target));
  return std::unexpected(sane.error());
}

}  // namespace ow::updater
