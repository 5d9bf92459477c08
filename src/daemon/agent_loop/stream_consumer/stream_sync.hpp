// What clients see of a stream besides its events: the sync records of a streamed block (a
// scrubbed, bounded text per delta), the byte size of a delta's diagnostic rendering, and the
// one telemetry line per ending. Plus two small helpers of the finalization and the model
// switch that read stream state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/content/block_delta.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/message/thinking_run.hpp"
#include "core/options/routing_snapshot.hpp"
#include "core/sync/sync_record.hpp"
#include "daemon/agent_loop/stream_consumer/stream_types.hpp"
#include "rt/clock.hpp"

namespace ow::core {
class CredentialInventory;
}

namespace ow::daemon::agent_loop {

inline constexpr std::size_t kSyncDeltaLimit = 4096;

// "{prompt id}:{block index}"
std::string stream_key(const core::PromptId& prompt_id, std::uint32_t index);

// Text-bearing deltas scrubbed, every other kind "[redacted]"; above 4096 bytes the longest
// prefix ending on a character boundary and "…".
std::string sync_stream_delta(const core::BlockDeltaPayload& delta, const core::CredentialInventory& scrubber);
// The length of `Text { text: "abc" }` and its kin (20 for that one): telemetry only.
std::uint64_t delta_byte_size(const core::BlockDeltaPayload& delta);

core::SyncRecordKindV1 stream_block_started_record(const core::PromptId& prompt_id, std::uint32_t index,
                                                   const core::ContentBlockKind& kind);
core::SyncRecordKindV1 stream_block_delta_record(const core::PromptId& prompt_id, std::uint32_t index,
                                                 std::string delta);
core::SyncRecordKindV1 stream_block_completed_record(const core::PromptId& prompt_id, std::uint32_t index);

// The timing of one counted chunk at `now`: the largest gap, the first and the last arrival.
void update_telemetry_timing(StreamAccumulators& accumulators, rt::Instant now);

struct TelemetryIdentity {
  std::string session_id;
  std::string prompt_id;
  std::string subagent_handle;
  std::string model;
  std::string provider;
};
// INFO "provider stream telemetry" (event "provider.stream.telemetry").
void emit_stream_telemetry(const StreamAccumulators& accumulators, rt::Instant attempt_start, std::string_view outcome,
                           const TelemetryIdentity& identity);

// Closes the open run at `now`; none when nothing was recorded.
std::optional<std::vector<core::ThinkingRunDuration>> finish_thinking_runs_and_attach(core::ThinkingRunTracker& tracker,
                                                                                       rt::Instant now);

struct SubagentFailoverFields {
  std::string group;   // empty unless the route's target is a group
  std::string from_selector;
  std::string to_selector;
  friend bool operator==(const SubagentFailoverFields&, const SubagentFailoverFields&) = default;
};
SubagentFailoverFields subagent_failover_fields(const core::SelectionRoutingSnapshotV1& next,
                                                const core::SelectionRoutingSnapshotV1* previous);

}  // namespace ow::daemon::agent_loop
