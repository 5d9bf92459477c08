#include "session_history/store.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/file_ops.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "session_history/fs_util.hpp"
#include "session_history/manifest.hpp"

namespace ow::session_history {

namespace fs = std::filesystem;

namespace {

// The path without trailing separators, as a component-wise path library sees it.
fs::path without_trailing_separator(const fs::path& path) {
  fs::path p = path;
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// The last component decoded lossily; empty when there is none (a root, "..", nothing).
std::string last_component(const fs::path& path) {
  const fs::path p = without_trailing_separator(path);
  if (!p.has_relative_path() || p.filename() == "..") return {};
  return base::utf8_lossy(p.filename().native());
}

// The parent, or nothing for a root or an empty path.
std::optional<fs::path> parent_of(const fs::path& path) {
  const fs::path p = without_trailing_separator(path);
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

bool is_directory_at(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<core::SessionId> list_session_ids(const fs::path& root) {
  std::vector<core::SessionId> ids;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return ids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!base::is_valid_utf8(name)) continue;
    auto id = core::SessionId::parse(name);
    if (!id || !is_directory_at(it->path())) continue;
    ids.push_back(std::move(*id));
  }
  std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.as_str() < b.as_str(); });
  return ids;
}

std::unexpected<SessionHistoryError> io_error(std::string operation, const fs::path& path, const std::error_code& ec) {
  return std::unexpected(SessionHistoryError(base::FileError{std::move(operation), path, ec.value()}));
}

bool exists_following_links(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool exists_no_follow(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::unexpected<SessionHistoryError> repair_root_refused(std::string message) {
  return std::unexpected(SessionHistoryError(SessionHistoryError::InvalidRepairRoot{std::move(message)}));
}

}  // namespace

bool is_regular_file_at(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

SessionStoreRoots SessionStoreRoots::from_legacy_dir(const fs::path& legacy_root) {
  std::string name = last_component(legacy_root);
  if (name.empty()) name = "sessions";
  const fs::path parent = parent_of(legacy_root).value_or(fs::path("."));
  return SessionStoreRoots(legacy_root, parent / (name + "-v1"), parent / (name + "-migration"));
}

fs::path SessionStoreRoots::v1_session_if_manifest(const core::SessionId& id) const {
  if (is_regular_file_at(v1_session(id) / kManifestFileName)) return v1_session(id);
  return legacy_session(id);
}

SessionLocation SessionStoreRoots::locate(const core::SessionId& id) const {
  const bool v1 = is_regular_file_at(v1_session(id) / kManifestFileName);
  const bool legacy = is_directory_at(legacy_session(id));
  if (v1 && legacy) return SessionLocation::Conflict;
  if (v1) return SessionLocation::V1;
  if (legacy) return SessionLocation::Legacy;
  return SessionLocation::Missing;
}

std::vector<core::SessionId> SessionStoreRoots::list_v1_sessions() const { return list_session_ids(v1_dir_); }
std::vector<core::SessionId> SessionStoreRoots::list_legacy_sessions() const { return list_session_ids(legacy_dir_); }

Result<fs::path> SessionStoreRoots::create_v1_session(const core::SessionId& id, base::Timestamp now) const {
  const fs::path dir = v1_session(id);
  if (exists_following_links(dir))
    return std::unexpected(SessionHistoryError(
        SessionHistoryError::InvalidMigrationState{fmt::format("v1 session root already exists: {}", dir.string())}));
  // Also flushes the v1 root, so the new entry survives a crash.
  if (auto created = base::create_directories_durably(dir, 0700); !created)
    return std::unexpected(SessionHistoryError(std::move(created.error())));
  OW_TRY(write_durably(SessionFormatManifest{kFormatVersion, id, now, now}, dir));
  return dir;
}

Result<void> SessionStoreRoots::cleanup_session_namespaces(const core::SessionId& id) const {
  std::error_code ec;
  for (const fs::path& dir : {v1_session(id), legacy_session(id)}) {
    if (!exists_no_follow(dir)) continue;
    fs::remove_all(dir, ec);
    if (ec) return io_error("remove", dir, ec);
  }
  const fs::path namespace_dir = migration_session(id);
  if (!exists_no_follow(namespace_dir)) return {};
  fs::directory_iterator it(namespace_dir, ec);
  if (ec) return io_error("read_dir", namespace_dir, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_error("read_dir", namespace_dir, ec);
    if (it->path().filename() == "storage.lock") continue;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return io_error("stat", it->path(), ec);
    if (fs::is_directory(status))
      fs::remove_all(it->path(), ec);
    else
      fs::remove(it->path(), ec);
    if (ec) return io_error("remove", it->path(), ec);
  }
  if (ec) return io_error("read_dir", namespace_dir, ec);
  if (!exists_no_follow(lock_path(id))) {
    fs::remove(namespace_dir, ec);
    if (ec) return io_error("remove", namespace_dir, ec);
  }
  return {};
}

Result<SessionStoreRoots> SessionStoreRoots::resolve_for_repair(const fs::path& dir, const core::SessionId& id) {
  if (!is_regular_file_at(dir / id.as_str() / kManifestFileName)) return from_legacy_dir(dir);
  const std::string shown = dir.string();
  const std::string name = last_component(dir);
  const auto parent = parent_of(dir);
  if (!parent)
    return repair_root_refused(fmt::format(
        "the supplied v1 sessions directory {} has no parent directory to pair with a legacy root and migration "
        "sibling",
        shown));
  constexpr std::string_view kSuffix = "-v1";
  if (!name.ends_with(kSuffix))
    return repair_root_refused(fmt::format(
        "the supplied directory {} holds v1 session data but is not named like a canonical v1 root (`<name>-v1`), "
        "so its legacy root and migration sibling cannot be derived",
        shown));
  if (name == kSuffix)
    return repair_root_refused(
        fmt::format("the supplied v1 sessions directory {} has a degenerate `-v1` basename", shown));
  const std::string stem = name.substr(0, name.size() - kSuffix.size());
  const fs::path legacy = *parent / stem;
  const fs::path migration = *parent / (stem + "-migration");
  if (is_directory_at(legacy) && is_directory_at(migration)) return SessionStoreRoots(legacy, dir, migration);
  return repair_root_refused(fmt::format(
      "the supplied v1 sessions directory {} is not at its canonical location: no sibling legacy root {} and "
      "migration sibling {} pair with it; repair works only at the canonical location, so this moved copy cannot "
      "be repaired where it is \u2014 move it back beside its siblings or pass the legacy sessions root",
      shown, legacy.string(), migration.string()));
}

}  // namespace ow::session_history
