// Recovery of an interrupted replacement: reads `update.marker` and, by the phase recorded
// there, finishes the update, rolls it back or cleans up. No marker: nothing is touched.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updater/error.hpp"

namespace ow::updater {

enum class RecoveryOutcome : std::uint8_t { UpdateCompleted, RolledBack, CleanedUp };
std::string_view recovery_outcome_name(RecoveryOutcome outcome);

struct RecoveryError {
  enum class Kind : std::uint8_t { Unrecoverable, Io, MarkerParse };
  Kind kind = Kind::Io;
  std::string message;   // the detail, the system's text or the reader's message
  static RecoveryError from(const UpdaterError& error);
  std::string display() const;
  friend bool operator==(const RecoveryError&, const RecoveryError&) = default;
};

std::expected<std::optional<RecoveryOutcome>, RecoveryError> recover_from_marker(const std::filesystem::path& update_dir);

}  // namespace ow::updater
