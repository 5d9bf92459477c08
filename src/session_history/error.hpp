// SessionHistoryError: the one error of the session history store (layout, record, manifest,
// lock, durable file operations, reader, migration, repair). Each case displays its fixed
// lower-case text and nothing else; no cause chain is appended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "base/file_ops.hpp"
#include "base/record/read_error.hpp"

namespace ow::session_history {

struct SessionHistoryError {
  struct HistoryUnavailable {
    friend bool operator==(const HistoryUnavailable&, const HistoryUnavailable&) = default;
  };
  struct HistoryCorrupt {
    std::uint64_t line = 0;   // 1-based
    friend bool operator==(const HistoryCorrupt&, const HistoryCorrupt&) = default;
  };
  struct UnknownManifestVersion {
    std::uint16_t version = 0;
    friend bool operator==(const UnknownManifestVersion&, const UnknownManifestVersion&) = default;
  };
  struct ManifestMissing {
    friend bool operator==(const ManifestMissing&, const ManifestMissing&) = default;
  };
  struct IdentityMismatch {
    std::string expected;
    std::string found;
    friend bool operator==(const IdentityMismatch&, const IdentityMismatch&) = default;
  };
  struct SymlinkRejected {
    std::filesystem::path path;
    friend bool operator==(const SymlinkRejected&, const SymlinkRejected&) = default;
  };
  struct LockHeld {
    std::optional<std::uint32_t> pid;   // absent when the lock file held no readable pid
    friend bool operator==(const LockHeld&, const LockHeld&) = default;
  };
  struct ConflictingTrees {
    friend bool operator==(const ConflictingTrees&, const ConflictingTrees&) = default;
  };
  struct MigrationInProgress {
    friend bool operator==(const MigrationInProgress&, const MigrationInProgress&) = default;
  };
  struct InvalidMigrationState {
    std::string detail;
    friend bool operator==(const InvalidMigrationState&, const InvalidMigrationState&) = default;
  };
  struct NoRepairableHistory {
    friend bool operator==(const NoRepairableHistory&, const NoRepairableHistory&) = default;
  };
  struct InvalidRepairRoot {
    std::string message;
    friend bool operator==(const InvalidRepairRoot&, const InvalidRepairRoot&) = default;
  };
  struct RepairMalformedRecord {
    std::uint64_t line = 0;
    friend bool operator==(const RepairMalformedRecord&, const RepairMalformedRecord&) = default;
  };
  struct RepairTornTail {
    friend bool operator==(const RepairTornTail&, const RepairTornTail&) = default;
  };
  struct RepairDecreasingCommittedAt {
    std::uint64_t line = 0;
    friend bool operator==(const RepairDecreasingCommittedAt&, const RepairDecreasingCommittedAt&) = default;
  };
  struct RepairValidationFailed {
    friend bool operator==(const RepairValidationFailed&, const RepairValidationFailed&) = default;
  };
  struct RepairArtifactName {
    friend bool operator==(const RepairArtifactName&, const RepairArtifactName&) = default;
  };
  struct OwnedByLiveDaemon {
    std::uint32_t pid = 0;
    friend bool operator==(const OwnedByLiveDaemon&, const OwnedByLiveDaemon&) = default;
  };
  struct OwnershipUnverified {
    std::string detail;
    friend bool operator==(const OwnershipUnverified&, const OwnershipUnverified&) = default;
  };
  struct AttachmentCapture {
    std::filesystem::path path;
    base::FileError error;   // shown by its operating-system text
    friend bool operator==(const AttachmentCapture&, const AttachmentCapture&) = default;
  };
  struct Io {
    base::FileError error;   // shown by its operating-system text
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Json {
    rl::ReadError error;
    friend bool operator==(const Json&, const Json&) = default;
  };

  std::variant<HistoryUnavailable, HistoryCorrupt, UnknownManifestVersion, ManifestMissing, IdentityMismatch,
               SymlinkRejected, LockHeld, ConflictingTrees, MigrationInProgress, InvalidMigrationState,
               NoRepairableHistory, InvalidRepairRoot, RepairMalformedRecord, RepairTornTail,
               RepairDecreasingCommittedAt, RepairValidationFailed, RepairArtifactName, OwnedByLiveDaemon,
               OwnershipUnverified, AttachmentCapture, Io, Json>
      value;

  // Every case converts implicitly, as do the operating-system and JSON errors it wraps.
  template <class Case>
    requires std::is_constructible_v<decltype(value), Case&&> && (!std::is_same_v<std::decay_t<Case>, SessionHistoryError>)
  SessionHistoryError(Case&& c) : value(std::forward<Case>(c)) {}   // NOLINT
  SessionHistoryError(base::FileError error);   // NOLINT
  SessionHistoryError(rl::ReadError error);     // NOLINT

  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }

  std::string display() const;
  friend bool operator==(const SessionHistoryError&, const SessionHistoryError&) = default;
};

template <class T>
using Result = std::expected<T, SessionHistoryError>;

}  // namespace ow::session_history
