// Sync records: the ordered, revisioned stream of client-visible changes of one session. A
// payload of a kind this build does not know is kept as its JSON value and written back
// unchanged, so newer producers never break older readers.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"
#include "base/timestamp.hpp"
#include "core/catalog/plugin_event.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/state/context_usage.hpp"
#include "core/state/public_blocks.hpp"
#include "core/sync/sync_ids.hpp"
#include "core/sync/sync_snapshot.hpp"

namespace ow::core {

enum class HistoryRewriteReasonV1 : std::uint8_t { rewind, clear, compaction, repair };
OW_RL_DECLARE(HistoryRewriteReasonV1);

// The known kinds, tagged by "type". Field notes: block_id is "<prompt id>:<block index>";
// raw indexes are meaningful only within the envelope's lineage.
struct SyncRecordKindV1 {
  struct EpochStarted {
    SyncEpochId epoch;
    friend bool operator==(const EpochStarted&, const EpochStarted&) = default;
  };
  struct PromptAccepted {
    PromptId prompt_id;
    friend bool operator==(const PromptAccepted&, const PromptAccepted&) = default;
  };
  struct PromptQueued {
    std::string queue_item_id;
    std::optional<PublicQueuedInputV1> item;
    friend bool operator==(const PromptQueued&, const PromptQueued&) = default;
  };
  struct QueueChanged {
    RevisionString queue_revision;
    std::uint64_t size = 0;
    friend bool operator==(const QueueChanged&, const QueueChanged&) = default;
  };
  struct QueueItemRemoved {
    std::string queue_item_id;
    friend bool operator==(const QueueItemRemoved&, const QueueItemRemoved&) = default;
  };
  struct HistoryAppended {
    std::uint64_t first_raw_index = 0;
    std::uint64_t count = 0;
    friend bool operator==(const HistoryAppended&, const HistoryAppended&) = default;
  };
  struct HistoryRewritten {
    HistoryRewriteReasonV1 reason = HistoryRewriteReasonV1::rewind;
    friend bool operator==(const HistoryRewritten&, const HistoryRewritten&) = default;
  };
  struct TurnStarted {
    std::uint64_t generation = 0;
    PromptId prompt_id;
    friend bool operator==(const TurnStarted&, const TurnStarted&) = default;
  };
  struct TurnPhaseChanged {
    std::uint64_t generation = 0;
    PromptId prompt_id;
    PublicTurnPhaseV1 phase;
    friend bool operator==(const TurnPhaseChanged&, const TurnPhaseChanged&) = default;
  };
  struct StreamBlockStarted {
    std::string block_id;
    std::string kind;
    friend bool operator==(const StreamBlockStarted&, const StreamBlockStarted&) = default;
  };
  struct StreamBlockDelta {
    std::string block_id;
    std::string delta;
    friend bool operator==(const StreamBlockDelta&, const StreamBlockDelta&) = default;
  };
  struct StreamBlockCompleted {
    std::string block_id;
    std::optional<PublicBlockV1> block;
    friend bool operator==(const StreamBlockCompleted&, const StreamBlockCompleted&) = default;
  };
  struct RetryScheduled {
    std::optional<PromptId> prompt_id;
    std::uint32_t attempt = 0;
    std::uint32_t max_retries = 0;
    std::uint64_t delay_ms = 0;
    std::string error_type;
    friend bool operator==(const RetryScheduled&, const RetryScheduled&) = default;
  };
  struct TurnCancelRequested {
    std::uint64_t generation = 0;
    std::optional<PromptId> prompt_id;
    friend bool operator==(const TurnCancelRequested&, const TurnCancelRequested&) = default;
  };
  struct TurnCompleted {
    std::uint64_t generation = 0;
    PromptId prompt_id;
    friend bool operator==(const TurnCompleted&, const TurnCompleted&) = default;
  };
  struct TurnFailed {
    std::uint64_t generation = 0;
    PromptId prompt_id;
    std::string reason;
    friend bool operator==(const TurnFailed&, const TurnFailed&) = default;
  };
  struct SlotReleased {
    std::uint64_t generation = 0;
    friend bool operator==(const SlotReleased&, const SlotReleased&) = default;
  };
  struct InterrogativeRegistered {
    std::string interrogative_id;
    std::string kind;
    std::optional<PublicInterrogativePreviewV1> preview;
    friend bool operator==(const InterrogativeRegistered&, const InterrogativeRegistered&) = default;
  };
  struct InterrogativeResolved {
    std::string interrogative_id;
    std::string outcome;
    friend bool operator==(const InterrogativeResolved&, const InterrogativeResolved&) = default;
  };
  struct InterrogativeWithdrawn {
    std::string interrogative_id;
    friend bool operator==(const InterrogativeWithdrawn&, const InterrogativeWithdrawn&) = default;
  };
  struct TitleChanged {
    std::optional<std::string> title;
    std::optional<bool> title_applied;
    friend bool operator==(const TitleChanged&, const TitleChanged&) = default;
  };
  struct FacetChanged {
    std::string from;
    std::string to;
    friend bool operator==(const FacetChanged&, const FacetChanged&) = default;
  };
  struct ModelChanged {
    std::string from;
    std::string to;
    friend bool operator==(const ModelChanged&, const ModelChanged&) = default;
  };
  struct MonitorChanged {
    std::string mode;
    friend bool operator==(const MonitorChanged&, const MonitorChanged&) = default;
  };
  struct CwdChanged {
    std::uint32_t depth = 0;
    std::string current;
    friend bool operator==(const CwdChanged&, const CwdChanged&) = default;
  };
  struct ContextChanged {
    std::optional<ContextUsageSnapshot> usage;
    friend bool operator==(const ContextChanged&, const ContextChanged&) = default;
  };
  struct CompactionStarted {
    std::string compaction_id;
    friend bool operator==(const CompactionStarted&, const CompactionStarted&) = default;
  };
  struct CompactionCompleted {
    std::string compaction_id;
    friend bool operator==(const CompactionCompleted&, const CompactionCompleted&) = default;
  };
  struct CompactionFailed {
    std::string compaction_id;
    std::string reason;
    friend bool operator==(const CompactionFailed&, const CompactionFailed&) = default;
  };
  struct GoalChanged {
    std::optional<std::string> summary;
    std::optional<std::string> lifecycle;
    friend bool operator==(const GoalChanged&, const GoalChanged&) = default;
  };
  struct TodosChanged {
    std::uint64_t count = 0;
    friend bool operator==(const TodosChanged&, const TodosChanged&) = default;
  };
  struct JobsChanged {
    std::uint64_t count = 0;
    friend bool operator==(const JobsChanged&, const JobsChanged&) = default;
  };
  struct SubagentChanged {
    std::string handle;
    std::string event;
    friend bool operator==(const SubagentChanged&, const SubagentChanged&) = default;
  };
  struct SubagentModelFailover {
    std::string handle;
    std::string group;
    std::string from_selector;
    std::string to_selector;
    friend bool operator==(const SubagentModelFailover&, const SubagentModelFailover&) = default;
  };
  struct NotificationCountChanged {
    std::uint64_t count = 0;
    friend bool operator==(const NotificationCountChanged&, const NotificationCountChanged&) = default;
  };
  struct PluginEventCommitted {
    PluginEvent plugin_event;
    friend bool operator==(const PluginEventCommitted&, const PluginEventCommitted&) = default;
  };
  struct CatalogPublished {
    RevisionString catalog_revision;
    std::vector<std::string> domains;
    friend bool operator==(const CatalogPublished&, const CatalogPublished&) = default;
  };
  struct ResetRequired {
    std::string reason;
    friend bool operator==(const ResetRequired&, const ResetRequired&) = default;
  };
  struct Heartbeat {
    base::Timestamp at;
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  };
  std::variant<EpochStarted, PromptAccepted, PromptQueued, QueueChanged, QueueItemRemoved, HistoryAppended, HistoryRewritten, TurnStarted, TurnPhaseChanged, StreamBlockStarted, StreamBlockDelta, StreamBlockCompleted, RetryScheduled, TurnCancelRequested, TurnCompleted, TurnFailed, SlotReleased, InterrogativeRegistered, InterrogativeResolved, InterrogativeWithdrawn, TitleChanged, FacetChanged, ModelChanged, MonitorChanged, CwdChanged, ContextChanged, CompactionStarted, CompactionCompleted, CompactionFailed, GoalChanged, TodosChanged, JobsChanged, SubagentChanged, SubagentModelFailover, NotificationCountChanged, PluginEventCommitted, CatalogPublished, ResetRequired, Heartbeat>
      v;

  // Defined in sync_record.cpp, so that a file copying or comparing records does not
  // instantiate these over all 39 kinds again. Built from a kind: SyncRecordKindV1{TurnStarted{...}}.
  SyncRecordKindV1() = default;
  template <class K>
    requires std::is_constructible_v<decltype(v), K&&> && (!std::is_same_v<std::remove_cvref_t<K>, SyncRecordKindV1>)
  SyncRecordKindV1(K&& kind) : v(std::forward<K>(kind)) {}   // NOLINT: records are built from their kinds
  SyncRecordKindV1(const SyncRecordKindV1&);
  SyncRecordKindV1(SyncRecordKindV1&&) noexcept;
  SyncRecordKindV1& operator=(const SyncRecordKindV1&);
  SyncRecordKindV1& operator=(SyncRecordKindV1&&);
  ~SyncRecordKindV1();

  friend bool operator==(const SyncRecordKindV1&, const SyncRecordKindV1&);
};
OW_RL_DECLARE(SyncRecordKindV1);

// A known kind, or any other JSON value kept whole.
struct SyncRecordPayload {
  std::variant<SyncRecordKindV1, rl::Json> v;
  friend bool operator==(const SyncRecordPayload&, const SyncRecordPayload&) = default;
};
OW_RL_DECLARE(SyncRecordPayload);

struct SyncRecordV1 {
  RevisionString revision;  // strictly increasing within a daemon epoch
  SyncLineageId lineage;
  base::Timestamp emitted_at;
  SyncRecordPayload record;
  friend bool operator==(const SyncRecordV1&, const SyncRecordV1&) = default;
};
OW_RL_DECLARE(SyncRecordV1);

// The public text of a streamed delta: cut at the last character boundary at or before
// 4096 bytes, with "\u2026" appended when cut.
std::string bounded_stream_delta(std::string_view text);
inline constexpr std::size_t kStreamDeltaMaxBytes = 4096;

// The JSON Schema document of SyncRecordV1 (root with $schema, title and $defs).
std::string sync_record_json_schema();

}  // namespace ow::core
