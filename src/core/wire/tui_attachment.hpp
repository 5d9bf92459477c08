// Bodies of the terminal-interface attachment lease routes: claim, heartbeat, read, and the
// conflict answer a second interface gets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record/decl.hpp"
#include "core/ids/uuid_ids.hpp"

namespace ow::core {

struct TuiAttachClaimRequest {
  std::uint32_t pid = 0;   // 0 is refused by the route
  std::optional<std::uint64_t> process_start_token;
  std::optional<std::string> terminal_label;
  friend bool operator==(const TuiAttachClaimRequest&, const TuiAttachClaimRequest&) = default;
};
OW_RL_DECLARE(TuiAttachClaimRequest);

inline constexpr std::uint64_t kTuiHeartbeatIntervalSeconds = 20;
inline constexpr std::uint64_t kTuiLeaseLifetimeSeconds = 300;

struct TuiAttachClaimResponse {
  TuiAttachmentLeaseId lease_id;
  std::uint64_t heartbeat_interval_seconds = kTuiHeartbeatIntervalSeconds;
  std::uint64_t expires_after_seconds = kTuiLeaseLifetimeSeconds;
  rl::Timestamp expires_at;
  friend bool operator==(const TuiAttachClaimResponse&, const TuiAttachClaimResponse&) = default;
};
OW_RL_DECLARE(TuiAttachClaimResponse);

struct TuiAttachHeartbeatRequest {
  TuiAttachmentLeaseId lease_id;
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> process_start_token;
  friend bool operator==(const TuiAttachHeartbeatRequest&, const TuiAttachHeartbeatRequest&) = default;
};
OW_RL_DECLARE(TuiAttachHeartbeatRequest);

struct TuiAttachHeartbeatResponse {
  rl::Timestamp expires_at;
  friend bool operator==(const TuiAttachHeartbeatResponse&, const TuiAttachHeartbeatResponse&) = default;
};
OW_RL_DECLARE(TuiAttachHeartbeatResponse);

// The active lease without its identifier.
struct TuiAttachmentSnapshot {
  std::uint32_t active_pid = 0;
  std::optional<std::uint64_t> active_process_start_token;
  std::optional<std::string> active_terminal_label;
  rl::Timestamp last_seen_at;
  rl::Timestamp expires_at;
  friend bool operator==(const TuiAttachmentSnapshot&, const TuiAttachmentSnapshot&) = default;
};
OW_RL_DECLARE(TuiAttachmentSnapshot);

struct TuiAttachmentSnapshotResponse {
  std::optional<TuiAttachmentSnapshot> active;   // `{}` when no lease is active
  friend bool operator==(const TuiAttachmentSnapshotResponse&, const TuiAttachmentSnapshotResponse&) = default;
};
OW_RL_DECLARE(TuiAttachmentSnapshotResponse);

// Not an ErrorBody: no `code`.
struct TuiAttachmentConflictResponse {
  TuiAttachmentSnapshot active;
  std::string message;
  // The message names the holder's terminal when it gave one.
  static TuiAttachmentConflictResponse for_lease(TuiAttachmentSnapshot active);
  friend bool operator==(const TuiAttachmentConflictResponse&, const TuiAttachmentConflictResponse&) = default;
};
OW_RL_DECLARE(TuiAttachmentConflictResponse);

}  // namespace ow::core
