// `format.json`, the format manifest: marks a directory as a v1 session directory and binds it
// to one session. Written once (session creation, migration), pretty-printed with a final
// line feed; read back strictly (format version 1 only, the expected session only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/record/decl.hpp"
#include "core/ids/session_id.hpp"
#include "session_history/error.hpp"

namespace ow::session_history {

inline constexpr std::string_view kManifestFileName = "format.json";
inline constexpr std::uint16_t kFormatVersion = 1;

struct SessionFormatManifest {
  std::uint16_t format_version = kFormatVersion;
  core::SessionId session_id;
  rl::Timestamp created_at;
  rl::Timestamp written_at;
  friend bool operator==(const SessionFormatManifest&, const SessionFormatManifest&) = default;
};
OW_RL_DECLARE(SessionFormatManifest);

// The indented JSON text followed by one line feed.
Result<std::string> to_bytes(const SessionFormatManifest& manifest);
// Json for text that is not a manifest; UnknownManifestVersion for a version other than 1.
Result<SessionFormatManifest> from_bytes(std::string_view bytes);

// Writes <dir>/format.json durably.
Result<void> write_durably(const SessionFormatManifest& manifest, const std::filesystem::path& session_dir);

// The manifest of `session_dir`: ManifestMissing when format.json cannot be examined (missing,
// unreadable, a dangling link), SymlinkRejected when it is a link, Io when it cannot be read,
// the errors of from_bytes, IdentityMismatch when it names another session.
Result<SessionFormatManifest> read(const std::filesystem::path& session_dir, const core::SessionId& expected);

}  // namespace ow::session_history
