#include "daemon/history/atomic_files.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "session_history/store.hpp"

namespace ow::daemon::history {

namespace fs = std::filesystem;

namespace {

std::expected<void, base::FileError> replace_with_exact_mode(const fs::path& path, std::string_view bytes,
                                                             mode_t mode) {
  auto written = base::write_file_atomic_exact_mode(path, bytes, mode);
  if (!written && written.error().cleanup_error_number != 0) {
    const base::FileError cleanup{"unlink", path, written.error().cleanup_error_number};
    OW_LOG_WARN("ostrawind_daemon::session_persistence", "failed to remove atomic sidecar temp file",
                {"path", path.string()}, {"err", cleanup.os_message()});
  }
  return written;
}

}  // namespace

std::string atomic_write_error_text(const AtomicWriteError& error) {
  if (const auto* io = std::get_if<base::FileError>(&error)) return "atomic sidecar I/O failed: " + io->os_message();
  return std::string("failed to serialize atomic sidecar payload: ") + std::get<rl::WriteError>(error).what();
}

std::expected<void, base::FileError> write_atomic_bytes(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (path.has_parent_path()) {
    // Every directory created here is private (0700), the missing ancestors as well as the parent.
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = path.parent_path().lexically_normal(); !p.empty() && p.has_filename(); p = p.parent_path()) {
      if (fs::exists(fs::symlink_status(p, ec))) break;
      missing.push_back(p);
      if (p.parent_path() == p) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) OW_TRY(base::create_directories_durably(*it, 0700));
  }
  return replace_with_exact_mode(path, bytes, mode);
}

std::expected<void, base::FileError> write_atomic_bytes_preserving_parent(const fs::path& path, std::string_view bytes,
                                                                          mode_t mode) {
  auto written = replace_with_exact_mode(path, bytes, mode);
  if (!written && written.error().error_number == ENOENT)
    return std::unexpected(base::FileError{"write", path, ENOENT, 0, "atomic status parent directory is absent"});
  return written;
}

std::expected<void, AtomicWriteError> rewrite_jsonl_atomic(const fs::path& path, std::span<const core::Message> messages,
                                                           mode_t mode) {
  std::string buffer;
  try {
    for (const auto& m : messages) {
      rl::append_json(buffer, m);
      buffer.push_back('\n');
    }
  } catch (const rl::WriteError& e) {
    return std::unexpected(AtomicWriteError(e));
  }
  OW_TRY(write_atomic_bytes(path, buffer, mode));
  return {};
}

fs::path resolve_session_dir(const fs::path& sessions_dir, const core::SessionId& id) {
  return session_history::SessionStoreRoots::from_legacy_dir(sessions_dir).v1_session_if_manifest(id);
}

}  // namespace ow::daemon::history
