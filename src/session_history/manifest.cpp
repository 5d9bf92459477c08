#include "session_history/manifest.hpp"

#include <sys/stat.h>

#include "base/file_ops.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "session_history/fs_util.hpp"

namespace ow::session_history {

Result<std::string> to_bytes(const SessionFormatManifest& manifest) {
  try {
    std::string text = rl::to_json_pretty(manifest);
    text.push_back('\n');
    return text;
  } catch (const rl::WriteError& e) {
    return std::unexpected(SessionHistoryError(rl::ReadError{rl::ReadError::Class::data, e.what(), std::nullopt}));
  }
}

Result<SessionFormatManifest> from_bytes(std::string_view bytes) {
  auto manifest = rl::try_from_json<SessionFormatManifest>(bytes);
  if (!manifest) return std::unexpected(SessionHistoryError(std::move(manifest.error())));
  if (manifest->format_version != kFormatVersion)
    return std::unexpected(SessionHistoryError(SessionHistoryError::UnknownManifestVersion{manifest->format_version}));
  return std::move(*manifest);
}

Result<void> write_durably(const SessionFormatManifest& manifest, const std::filesystem::path& session_dir) {
  const std::string bytes = OW_TRY(to_bytes(manifest));
  return write_file_durably(session_dir / kManifestFileName, bytes);
}

Result<SessionFormatManifest> read(const std::filesystem::path& session_dir, const core::SessionId& expected) {
  const std::filesystem::path path = session_dir / kManifestFileName;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(SessionHistoryError(SessionHistoryError::ManifestMissing{}));
  OW_TRY(reject_symlink_file(path));
  auto bytes = base::read_file_nofollow(path);
  if (!bytes) return std::unexpected(SessionHistoryError(std::move(bytes.error())));
  SessionFormatManifest manifest = OW_TRY(from_bytes(*bytes));
  if (manifest.session_id.as_str() != expected.as_str())
    return std::unexpected(
        SessionHistoryError(SessionHistoryError::IdentityMismatch{expected.as_str(), manifest.session_id.as_str()}));
  return manifest;
}

}  // namespace ow::session_history
