// SessionSyncSnapshotV1: the complete `GET /sync` body a client loads before following the
// record stream from its cursor, and the public state records it holds. Three of them
// (turn phase, queued input, interrogative preview) also travel inside sync records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "core/catalog/plugin_event.hpp"
#include "core/event/event_types.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/message/compaction_records.hpp"
#include "core/options/model_options_state.hpp"
#include "core/state/context_usage.hpp"
#include "core/state/public_blocks.hpp"
#include "core/sync/client_operation.hpp"
#include "core/sync/client_token.hpp"
#include "core/sync/sync_ids.hpp"
#include "core/wire/goal_bodies.hpp"

namespace ow::core {

enum class KnownPublicTurnPhaseV1 : std::uint8_t {
  idle,
  starting,
  streaming,
  tool_execution,
  waiting_interrogative,
  finalizing,
};
OW_RL_DECLARE(KnownPublicTurnPhaseV1);

// Unknown phases from newer daemons are kept and written back unchanged.
using PublicTurnPhaseV1 = rl::Open<KnownPublicTurnPhaseV1>;
OW_RL_DECLARE(PublicTurnPhaseV1);

struct PublicRetryStateV1 {
  std::uint32_t attempt = 0;  // 1-based
  std::uint32_t max_retries = 0;
  friend bool operator==(const PublicRetryStateV1&, const PublicRetryStateV1&) = default;
};
OW_RL_DECLARE(PublicRetryStateV1);

struct PublicTurnStateV1 {
  std::uint64_t generation = 0;
  std::optional<PromptId> prompt_id;
  PublicTurnPhaseV1 phase;
  bool cancel_requested = false;
  std::optional<PublicRetryStateV1> retry;
  friend bool operator==(const PublicTurnStateV1&, const PublicTurnStateV1&) = default;
};
OW_RL_DECLARE(PublicTurnStateV1);

struct PublicActionAvailabilityV1 {
  bool can_submit_prompt = false;
  bool can_cancel_turn = false;
  bool can_queue_input = false;
  bool can_dequeue_newest = false;
  bool can_switch_selection = false;
  bool can_compact = false;
  friend bool operator==(const PublicActionAvailabilityV1&, const PublicActionAvailabilityV1&) = default;
};
OW_RL_DECLARE(PublicActionAvailabilityV1);

struct PublicQueuedInputV1 {
  std::string queue_item_id;
  std::string content_preview;
  std::uint32_t image_count = 0;
  friend bool operator==(const PublicQueuedInputV1&, const PublicQueuedInputV1&) = default;
};
OW_RL_DECLARE(PublicQueuedInputV1);

struct PublicQueueSnapshotV1 {
  RevisionString revision;  // compare-and-swap token for dequeue
  std::vector<PublicQueuedInputV1> items;  // oldest first
  friend bool operator==(const PublicQueueSnapshotV1&, const PublicQueueSnapshotV1&) = default;
};
OW_RL_DECLARE(PublicQueueSnapshotV1);

struct PublicInterrogativePreviewV1 {
  std::string kind;
  std::string display;
  std::vector<std::string> allowed_responses;
  std::vector<std::string> persistence_choices;
  std::optional<ExtensionContext> extension_context;
  friend bool operator==(const PublicInterrogativePreviewV1&, const PublicInterrogativePreviewV1&) = default;
};
OW_RL_DECLARE(PublicInterrogativePreviewV1);

struct PublicInterrogativeV1 {
  std::string interrogative_id;
  PublicInterrogativePreviewV1 preview;
  base::Timestamp emitted_at;
  friend bool operator==(const PublicInterrogativeV1&, const PublicInterrogativeV1&) = default;
};
OW_RL_DECLARE(PublicInterrogativeV1);

struct PublicSelectionsV1 {
  std::string facet;
  std::string model;
  std::optional<std::string> effort;
  std::optional<ModelOptionsStateSnapshotV1> request_options;
  friend bool operator==(const PublicSelectionsV1&, const PublicSelectionsV1&) = default;
};
OW_RL_DECLARE(PublicSelectionsV1);

struct PublicContextStateV1 {
  std::optional<ContextUsageSnapshot> usage;
  std::optional<std::string> last_compaction_summary;
  friend bool operator==(const PublicContextStateV1&, const PublicContextStateV1&) = default;
};
OW_RL_DECLARE(PublicContextStateV1);

struct PublicJobSummaryV1 {
  std::string handle;
  std::string kind;
  std::string status;
  friend bool operator==(const PublicJobSummaryV1&, const PublicJobSummaryV1&) = default;
};
OW_RL_DECLARE(PublicJobSummaryV1);

struct PublicHistoryHandleV1 {
  SyncCheckpointId checkpoint_id;
  std::optional<OpaqueClientToken> next_page;
  base::Timestamp expires_at;
  std::uint64_t total_items = 0;
  friend bool operator==(const PublicHistoryHandleV1&, const PublicHistoryHandleV1&) = default;
};
OW_RL_DECLARE(PublicHistoryHandleV1);

struct SessionSyncSnapshotV1 {
  std::uint16_t version = 1;
  SyncEpochId daemon_epoch;
  RevisionString cursor;
  RevisionString catalog_revision;
  std::vector<ClientFeatureId> features;
  std::optional<PublicTurnStateV1> turn;  // present exactly while a turn runs
  PublicActionAvailabilityV1 actions;
  std::vector<PublicBlockV1> active_blocks;
  PublicQueueSnapshotV1 queue;
  std::vector<PublicInterrogativeV1> interrogatives;
  std::optional<std::string> title;
  std::optional<bool> title_applied;  // absent (legacy daemon) differs from false
  PublicSelectionsV1 selections;
  PublicContextStateV1 context;
  std::optional<GoalStatusResponse> goal;
  std::vector<PublicJobSummaryV1> jobs;
  std::vector<TodoSnapshot> todos;
  std::uint64_t notification_count = 0;
  std::vector<SurfaceSnapshotV1> surfaces;  // left out when empty
  PublicHistoryHandleV1 history;
  std::optional<PublicOperationWindowV1> operation_window;
  friend bool operator==(const SessionSyncSnapshotV1&, const SessionSyncSnapshotV1&) = default;
};
OW_RL_DECLARE(SessionSyncSnapshotV1);

}  // namespace ow::core
