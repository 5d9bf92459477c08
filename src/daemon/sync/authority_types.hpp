// Values that travel between the sync authority and its callers: the error every request can
// end with, and the answers of the turn and client-operation requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/ids/uuid_ids.hpp"
#include "core/sync/client_operation.hpp"
#include "core/sync/protocol_error.hpp"
#include "core/sync/sync_ids.hpp"
#include "core/sync/sync_record.hpp"
#include "core/sync/sync_snapshot.hpp"

namespace ow::daemon::sync {

inline constexpr std::string_view kSyncAuthorityStopped = "sync authority stopped";
inline constexpr std::string_view kSyncAuthorityDroppedReply = "sync authority dropped reply";

// A committed record. Nothing changes a record once it is committed, so the journal, the live
// stream, replies and replays share one copy.
using SharedSyncRecord = std::shared_ptr<const core::SyncRecordV1>;

// A refused request: its display text and its protocol code (`internal` for the authority's
// own failure texts and for the transport failures).
struct SyncAuthorityError {
  std::string text;
  core::ClientProtocolError::Kind kind = core::ClientProtocolError::Kind::Internal;

  const std::string& display() const { return text; }
  core::ClientProtocolError protocol_error() const;
  std::string_view code() const;
  static SyncAuthorityError from(const core::ClientProtocolError& error);
  static SyncAuthorityError stopped();
  static SyncAuthorityError dropped_reply();
  friend bool operator==(const SyncAuthorityError&, const SyncAuthorityError&) = default;
};

// The newest record of a kind that counts as session activity.
struct ActivityMarker {
  core::RevisionString revision;
  std::string kind;
  base::Timestamp emitted_at;
  friend bool operator==(const ActivityMarker&, const ActivityMarker&) = default;
};

struct SnapshotWithSummary {
  core::SessionSyncSnapshotV1 snapshot;
  std::optional<ActivityMarker> activity;
};

// Answers of a turn cancel request.
struct TurnCancelStale {
  std::optional<std::uint64_t> generation;
  std::optional<core::PromptId> prompt_id;
  core::RevisionString committed_cursor;
  friend bool operator==(const TurnCancelStale&, const TurnCancelStale&) = default;
};
struct TurnCancelAlreadyTerminal {
  core::RevisionString committed_cursor;
  std::uint64_t generation;
  std::optional<core::PromptId> prompt_id;
  friend bool operator==(const TurnCancelAlreadyTerminal&, const TurnCancelAlreadyTerminal&) = default;
};
struct TurnCancelRequested {
  core::SyncRecordV1 record;
  friend bool operator==(const TurnCancelRequested&, const TurnCancelRequested&) = default;
};
using TurnCancelOutcome = std::variant<TurnCancelStale, TurnCancelAlreadyTerminal, TurnCancelRequested>;

// A reservation of a client operation: new, or the stored result of an earlier request.
struct OperationReservation {
  enum class Kind : std::uint8_t { reserved, existing };
  Kind kind;
  core::ClientOperationResultV1 result;
  friend bool operator==(const OperationReservation&, const OperationReservation&) = default;
};

// True while the operation may still change (admitted or in progress).
bool operation_pending(const core::ClientOperationResultV1& result);

}  // namespace ow::daemon::sync
