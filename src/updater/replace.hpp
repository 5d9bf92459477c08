// Installing a verified new executable over the old one so that a crash at any moment leaves
// the old executable, the new one, or a state the next run finishes or undoes: the journal
// `update.marker` moves through five phases around a synced temporary file, a synced backup and
// one rename. Every write, sync, rename and deletion goes through base::file_system().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/record/decl.hpp"
#include "updater/error.hpp"

namespace ow::updater {

enum class MarkerPhase : std::uint8_t { Prepared = 1, TempWritten = 2, BackupReady = 3, Swapped = 4, Verified = 5 };

struct UpdateMarker {
  std::uint32_t version = 1;
  std::uint8_t phase = 1;
  std::string target_id;
  std::string expected_version;
  std::string extracted_sha256;
  std::string target_path;
  std::string temp_path;
  std::string backup_path;   // empty when no executable was at the target path
  friend bool operator==(const UpdateMarker&, const UpdateMarker&) = default;
};
OW_RL_DECLARE(UpdateMarker);

inline constexpr std::string_view kMarkerName = "update.marker";
inline constexpr std::string_view kMarkerTempName = ".update.marker.tmp";
inline constexpr std::string_view kTempName = ".ostrawind.update.tmp";
inline constexpr std::string_view kBackupName = ".ostrawind.update.bak";

// Compact JSON written to a synced temporary file renamed over `update.marker`, then the
// directory synced: a reader sees the old marker or the new one.
std::expected<void, UpdaterError> write_marker(const std::filesystem::path& update_dir, const UpdateMarker& marker);
std::expected<void, UpdaterError> remove_marker(const std::filesystem::path& update_dir);
// Opens the directory that holds `path` and syncs it.
std::expected<void, UpdaterError> sync_parent_dir(const std::filesystem::path& path);
// Full sync of a file: fsync of the file (there is no stronger flush on Linux).
std::expected<void, UpdaterError> sync_file(const std::filesystem::path& path);

struct TargetFacts {
  bool is_symlink = false;
  uid_t dir_owner = 0;
  mode_t dir_mode = 0;
  bool target_exists = false;
  uid_t target_owner = 0;
  uid_t effective_uid = 0;
};
std::expected<void, UpdaterError> validate_target_path(const std::filesystem::path& target, const TargetFacts& facts);

std::expected<void, UpdaterError> perform_replacement(std::string_view executable, const std::filesystem::path& target,
                                                      const std::filesystem::path& update_dir,
                                                      std::string_view expected_version, std::string_view target_id);

// Lower-case hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);

}  // namespace ow::updater
