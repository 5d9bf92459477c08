// The per-user file telemetry-state.json in the data root: the installation identifier, made
// once and reused by every later process. Strict about the file system (owner, type and mode
// checked on everything opened, no symbolic link followed, atomic synced writes, creation
// serialised by an advisory lock); anything unexpected is an error, never repaired.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/record/decl.hpp"

namespace ow::telemetry_state {

struct NoticeState {
  std::map<std::string, std::string> shown;
  friend bool operator==(const NoticeState&, const NoticeState&) = default;
};
OW_RL_DECLARE(NoticeState);

struct TelemetryState {
  std::uint32_t version = 1;
  std::string installation_id;
  std::optional<NoticeState> notices;

  // Version 1, a fresh random version-4 identifier in lower-case hyphenated form, no notices.
  static TelemetryState create_new();
  friend bool operator==(const TelemetryState&, const TelemetryState&) = default;
};
OW_RL_DECLARE(TelemetryState);

struct TelemetryStateError {
  enum class Kind {
    Io, Serialization, Symlink, FileMode, DirectoryMode, OwnerMismatch, ContentValidation, UuidNotV4,
    VersionMismatch, LockTimeout, Unresolvable
  };
  Kind kind = Kind::Io;
  std::string message;    // the whole display text
  int error_number = 0;   // errno, for Io

  const std::string& display() const { return message; }
  bool is_not_found() const { return kind == Kind::Io && error_number == ENOENT; }
};

inline constexpr std::string_view kStateFileName = "telemetry-state.json";
inline constexpr std::string_view kLockFileName = "telemetry-state.lock";

// Version, UUID parse, version 4, canonical lower-case text, in that order.
std::expected<void, TelemetryStateError> validate(const TelemetryState& state);

// Get or create, in the data root (resolved afresh, created 0700 when missing).
std::expected<TelemetryState, TelemetryStateError> ensure_or_resolve();
// Read only: creates nothing and takes no lock; a missing directory or file is Io not-found.
std::expected<TelemetryState, TelemetryStateError> lookup();

// The same on an explicit data root.
std::expected<TelemetryState, TelemetryStateError> ensure_or_resolve_in(const std::filesystem::path& data_root);
std::expected<TelemetryState, TelemetryStateError> lookup_in(const std::filesystem::path& data_root);

}  // namespace ow::telemetry_state
