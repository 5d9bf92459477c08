// Plugin user-interface surfaces as the authority keeps them: the table of the last accepted
// snapshot per (plugin, surface id), the limits a publication is held to, the candidate a
// publication is checked as before anything commits, and the errors a publication ends with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/catalog/plugin_event.hpp"

namespace ow::daemon::sync {

inline constexpr std::size_t kSurfaceLimit = 64;
inline constexpr std::uint64_t kSurfaceMetadataLimit = 262'144;

// (plugin name, surface id), compared as bytes, plugin first.
using SurfaceKey = std::pair<std::string, std::string>;
using SurfaceTable = std::map<SurfaceKey, core::SurfaceSnapshotV1>;

// The table's snapshots in key order: what every session snapshot lists.
std::vector<core::SurfaceSnapshotV1> surface_list(const SurfaceTable& table);

class SurfaceCommitError {
 public:
  enum class Kind : std::uint8_t { protocol, limit_reached, metadata_limit_reached, serialization };

  static SurfaceCommitError protocol(core::SurfaceProtocolError error) { return {Kind::protocol, error}; }
  static SurfaceCommitError limit_reached() { return {Kind::limit_reached, std::nullopt}; }
  static SurfaceCommitError metadata_limit_reached() { return {Kind::metadata_limit_reached, std::nullopt}; }
  static SurfaceCommitError serialization() { return {Kind::serialization, std::nullopt}; }

  Kind kind() const { return kind_; }
  std::optional<core::SurfaceProtocolError> protocol_error() const { return protocol_; }
  std::string display() const;
  friend bool operator==(const SurfaceCommitError&, const SurfaceCommitError&) = default;

 private:
  SurfaceCommitError(Kind kind, std::optional<core::SurfaceProtocolError> protocol) : kind_(kind), protocol_(protocol) {}
  Kind kind_;
  std::optional<core::SurfaceProtocolError> protocol_;
};

class SurfaceAuthorityError {
 public:
  enum class Kind : std::uint8_t { commit, publication, dispatch_not_configured, dispatch_closed, authority_stopped };

  static SurfaceAuthorityError commit(SurfaceCommitError error) { return {Kind::commit, error, {}}; }
  // `append_error` is the record log's own text.
  static SurfaceAuthorityError publication(std::string append_error) {
    return {Kind::publication, std::nullopt, std::move(append_error)};
  }
  static SurfaceAuthorityError dispatch_not_configured() { return {Kind::dispatch_not_configured, std::nullopt, {}}; }
  static SurfaceAuthorityError dispatch_closed() { return {Kind::dispatch_closed, std::nullopt, {}}; }
  static SurfaceAuthorityError authority_stopped() { return {Kind::authority_stopped, std::nullopt, {}}; }

  Kind kind() const { return kind_; }
  const std::optional<SurfaceCommitError>& commit_error() const { return commit_; }
  std::string display() const;
  friend bool operator==(const SurfaceAuthorityError&, const SurfaceAuthorityError&) = default;

 private:
  SurfaceAuthorityError(Kind kind, std::optional<SurfaceCommitError> commit, std::string append_error)
      : kind_(kind), commit_(commit), append_error_(std::move(append_error)) {}
  Kind kind_;
  std::optional<SurfaceCommitError> commit_;
  std::string append_error_;
};

// A publication checked against a copy of the table: nothing of the authority has changed yet.
struct SurfaceCandidate {
  core::SendSurfaceAcceptedV1 accepted;
  core::PluginEvent event;   // a surface_event, revision 1
  SurfaceTable table;        // the copy with the new snapshot under its key
};

// Validates the request, applies the key and metadata limits to the table as it would be after
// the publication, and stamps a new generation with revision 1. `table` is not changed.
std::expected<SurfaceCandidate, SurfaceCommitError> candidate_publish(const SurfaceTable& table,
                                                                     const core::PluginNameV1& plugin,
                                                                     const core::PublishSurfaceRequestV1& request);

}  // namespace ow::daemon::sync
