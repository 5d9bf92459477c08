// The session history page of the history route: the durable conversation log turned into a
// flat list of client-facing items (one per stored entry, one per tool result), paged by
// offset and limit. An element this version cannot read is kept as read and written back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"
#include "core/ids/session_id.hpp"
#include "core/message/message.hpp"
#include "core/wire/session_bodies.hpp"
#include "core/wire/session_history_item.hpp"

namespace ow::core {

namespace history_item {

// Whatever the log entry uses, so that both stay one type.
using SubagentOutcomeRecord = decltype(message_kind::SubagentComplete::outcome);

struct SessionLifecycle {
  HistoryItemMeta meta;
  SessionLifecycleKind kind = SessionLifecycleKind::created;
  SessionId session_id;
  std::string text;   // "created session " and the session id
  rl::Timestamp emitted_at;
  friend bool operator==(const SessionLifecycle&, const SessionLifecycle&) = default;
};
struct User {
  HistoryItemMeta meta;
  PromptId prompt_id;
  std::string content;
  MessageUserKind kind = MessageUserKind::human;   // left out when human
  rl::Timestamp emitted_at;
  friend bool operator==(const User&, const User&) = default;
};
struct Assistant {
  HistoryItemMeta meta;
  PromptId prompt_id;
  std::vector<ContentBlock> blocks;
  rl::Timestamp emitted_at;
  std::optional<std::vector<ThinkingRunDuration>> thinking_run_durations;
  friend bool operator==(const Assistant&, const Assistant&) = default;
};
struct ToolResult {
  HistoryItemMeta meta;
  PromptId prompt_id;
  std::string call_id;
  std::optional<ToolResultContent> content;   // written as null when absent
  std::optional<bool> is_error;               // written as null when absent
  std::optional<rl::Box<ToolLiveDisplayContent>> live_display;
  std::optional<std::string> write_target;
  rl::Timestamp emitted_at;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
struct StateUpdate {
  HistoryItemMeta meta;
  StateDelta delta;
  rl::Timestamp emitted_at;
  friend bool operator==(const StateUpdate&, const StateUpdate&) = default;
};
struct FacetSwitch {
  HistoryItemMeta meta;
  std::string from_facet;
  std::string to_facet;
  PromptId prompt_id;
  rl::Timestamp emitted_at;
  friend bool operator==(const FacetSwitch&, const FacetSwitch&) = default;
};
struct ModelSwitch {
  HistoryItemMeta meta;
  std::string from_model;
  std::optional<ReasoningEffort> from_reasoning_effort;
  std::string to_model;
  std::optional<ReasoningEffort> to_reasoning_effort;
  rl::Timestamp emitted_at;
  friend bool operator==(const ModelSwitch&, const ModelSwitch&) = default;
};
struct ModelSwitchV1 {
  HistoryItemMeta meta;
  ResolvedSelectionSnapshotV1 selection;
  rl::Timestamp emitted_at;
  friend bool operator==(const ModelSwitchV1&, const ModelSwitchV1&) = default;
};
struct ModelSwitchV2 {
  HistoryItemMeta meta;
  ResolvedSelectionSnapshotV1 selection;
  std::optional<ModelSwitchEditFormatSnapshotV1> edit_format_snapshot;
  std::optional<std::string> facet_from;
  std::optional<std::string> facet_to;
  rl::Timestamp emitted_at;
  friend bool operator==(const ModelSwitchV2&, const ModelSwitchV2&) = default;
};
struct ModelOptionsChangedV1 {
  HistoryItemMeta meta;
  ModelOptionMutation action;
  ResolvedSelectionSnapshotV1 selection;
  rl::Timestamp emitted_at;
  friend bool operator==(const ModelOptionsChangedV1&, const ModelOptionsChangedV1&) = default;
};
struct ModelRoutingV1 {
  HistoryItemMeta meta;
  SelectionRoutingSnapshotV1 snapshot;
  rl::Timestamp emitted_at;
  friend bool operator==(const ModelRoutingV1&, const ModelRoutingV1&) = default;
};
struct RewindReaskDisclosureV1 {
  HistoryItemMeta meta;
  std::uint64_t rewound_to_index = 0;
  std::optional<PromptId> rewound_to_prompt_id;
  std::string question_call_id;
  PendingTurnInputId correlation_id;
  rl::Timestamp emitted_at;
  friend bool operator==(const RewindReaskDisclosureV1&, const RewindReaskDisclosureV1&) = default;
};
struct SubagentSpawnV1 {
  HistoryItemMeta meta;
  std::string handle;
  std::string subagent_type;
  std::string model;
  ResolvedSelectionSnapshotV1 selection;
  rl::Timestamp emitted_at;
  friend bool operator==(const SubagentSpawnV1&, const SubagentSpawnV1&) = default;
};
struct SubagentSpawnV2 {
  HistoryItemMeta meta;
  std::string handle;
  std::string subagent_type;
  std::string model;
  ResolvedSelectionSnapshotV1 selection;
  SubagentLaunchContextV1 launch;
  rl::Timestamp emitted_at;
  friend bool operator==(const SubagentSpawnV2&, const SubagentSpawnV2&) = default;
};
struct SubagentCompleteV1 {
  HistoryItemMeta meta;
  std::string handle;
  SubagentOutcomeRecord outcome;
  std::string result_summary;
  rl::Timestamp emitted_at;
  friend bool operator==(const SubagentCompleteV1&, const SubagentCompleteV1&) = default;
};
struct SubagentSpawnV0 {
  HistoryItemMeta meta;
  std::string handle;
  std::string subagent_type;
  std::string model;
  rl::Timestamp emitted_at;
  friend bool operator==(const SubagentSpawnV0&, const SubagentSpawnV0&) = default;
};
struct InferenceOutcomeV1 {
  HistoryItemMeta meta;
  PromptId prompt_id;
  ::ow::core::InferenceOutcomeV1 outcome;
  rl::Timestamp emitted_at;
  std::optional<std::string> subagent_handle;
  friend bool operator==(const InferenceOutcomeV1&, const InferenceOutcomeV1&) = default;
};
struct TurnOutcomeV1 {
  HistoryItemMeta meta;
  PromptId prompt_id;
  TurnOutcome outcome = TurnOutcomeKnown::completed;
  rl::Timestamp ended_at;
  std::optional<PromptId> superseded_by;
  std::optional<std::string> error;
  friend bool operator==(const TurnOutcomeV1&, const TurnOutcomeV1&) = default;
};
struct PluginCardV1 {
  HistoryItemMeta meta;
  std::string plugin;
  std::string markdown;
  NotificationId id;
  rl::Timestamp emitted_at;
  friend bool operator==(const PluginCardV1&, const PluginCardV1&) = default;
};
struct CompactionFencepost {
  HistoryItemMeta meta;
  CompactionId compaction_id;
  std::string summary;
  ReattachmentState reattachment;
  rl::Timestamp emitted_at;
  std::optional<std::string> compaction_prompt;
  std::optional<std::string> continuation_prompt;
  std::optional<CompactionProjection> compaction_projection;
  friend bool operator==(const CompactionFencepost&, const CompactionFencepost&) = default;
};
// Never the boundary's continuation carrier: only its history projection.
struct NativeCompactionBoundaryV1 {
  HistoryItemMeta meta;
  NativeCompactionHistoryProjectionV1 projection;
  friend bool operator==(const NativeCompactionBoundaryV1&, const NativeCompactionBoundaryV1&) = default;
};
struct SystemReminder {
  HistoryItemMeta meta;
  std::string slug;
  std::string display_name;
  std::string body;
  SystemReminderReason reason;
  rl::Timestamp emitted_at;
  friend bool operator==(const SystemReminder&, const SystemReminder&) = default;
};
struct ClassifierDecision {
  HistoryItemMeta meta;
  PromptId prompt_id;
  std::string call_id;
  std::string tool_name;
  std::optional<std::string> command;
  ClassifierOutcome outcome = ClassifierOutcome::allow;
  std::optional<ClassifierRiskLevel> risk_level;                          // unknown levels read as absent
  std::optional<ClassifierPermissivenessLevel> user_permissiveness_level; // also read as user_authorization_level
  std::optional<std::string> explanation;                                 // also read as reason
  rl::Timestamp emitted_at;
  std::optional<std::string> subagent_handle;
  friend bool operator==(const ClassifierDecision&, const ClassifierDecision&) = default;
};
struct ContextCleared {
  HistoryItemMeta meta;
  std::string facet;
  std::optional<std::string> plan_path;   // lossy text of the stored path
  rl::Timestamp emitted_at;
  friend bool operator==(const ContextCleared&, const ContextCleared&) = default;
};
struct ImageReference {
  HistoryItemMeta meta;
  std::string path;
  std::string media_type;
  std::uint64_t file_size_bytes = 0;
  PromptId prompt_id;
  rl::Timestamp emitted_at;
  friend bool operator==(const ImageReference&, const ImageReference&) = default;
};
struct LocalCommand {
  HistoryItemMeta meta;
  std::string command;
  std::string stdout;
  std::string stderr;
  std::optional<std::int32_t> exit_code;   // written as null when absent
  bool shared_with_agent = false;
  PromptId prompt_id;
  rl::Timestamp emitted_at;
  friend bool operator==(const LocalCommand&, const LocalCommand&) = default;
};

}  // namespace history_item

struct KnownSessionHistoryItem {
  using SessionLifecycle = history_item::SessionLifecycle;
  using User = history_item::User;
  using Assistant = history_item::Assistant;
  using ToolResult = history_item::ToolResult;
  using StateUpdate = history_item::StateUpdate;
  using FacetSwitch = history_item::FacetSwitch;
  using ModelSwitch = history_item::ModelSwitch;
  using ModelSwitchV1 = history_item::ModelSwitchV1;
  using ModelSwitchV2 = history_item::ModelSwitchV2;
  using ModelOptionsChangedV1 = history_item::ModelOptionsChangedV1;
  using ModelRoutingV1 = history_item::ModelRoutingV1;
  using RewindReaskDisclosureV1 = history_item::RewindReaskDisclosureV1;
  using SubagentSpawnV1 = history_item::SubagentSpawnV1;
  using SubagentSpawnV2 = history_item::SubagentSpawnV2;
  using SubagentCompleteV1 = history_item::SubagentCompleteV1;
  using SubagentSpawnV0 = history_item::SubagentSpawnV0;
  using InferenceOutcomeV1 = history_item::InferenceOutcomeV1;
  using TurnOutcomeV1 = history_item::TurnOutcomeV1;
  using PluginCardV1 = history_item::PluginCardV1;
  using CompactionFencepost = history_item::CompactionFencepost;
  using NativeCompactionBoundaryV1 = history_item::NativeCompactionBoundaryV1;
  using SystemReminder = history_item::SystemReminder;
  using ClassifierDecision = history_item::ClassifierDecision;
  using ContextCleared = history_item::ContextCleared;
  using ImageReference = history_item::ImageReference;
  using LocalCommand = history_item::LocalCommand;

  std::variant<SessionLifecycle, User, Assistant, ToolResult, StateUpdate, FacetSwitch, ModelSwitch, ModelSwitchV1,
               ModelSwitchV2, ModelOptionsChangedV1, ModelRoutingV1, RewindReaskDisclosureV1, SubagentSpawnV1,
               SubagentSpawnV2, SubagentCompleteV1, SubagentSpawnV0, InferenceOutcomeV1, TurnOutcomeV1, PluginCardV1,
               CompactionFencepost, NativeCompactionBoundaryV1, SystemReminder, ClassifierDecision, ContextCleared,
               ImageReference, LocalCommand>
      value;

  const HistoryItemMeta& meta() const;
  HistoryItemMeta& meta();
  friend bool operator==(const KnownSessionHistoryItem&, const KnownSessionHistoryItem&) = default;
};
OW_RL_DECLARE(KnownSessionHistoryItem);

// One element of a history page: a known item, or the element's JSON kept unchanged.
using SessionHistoryItem = SessionHistoryItemOf<KnownSessionHistoryItem>;

struct SessionHistorySnapshot {
  SessionId session_id;
  std::uint64_t history_revision = 0;
  std::uint64_t total_projected_items = 0;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> limit;   // written as null when the request gave none
  std::vector<SessionHistoryItem> items;
  friend bool operator==(const SessionHistorySnapshot&, const SessionHistorySnapshot&) = default;
};
OW_RL_DECLARE(SessionHistorySnapshot);

// The projected history of a stored log, in order: a synthesised creation item first (at
// `started_at`, the session's start) when the log does not begin with a session_lifecycle
// entry, one item per tool result, nothing for the kinds that are not shown.
std::vector<KnownSessionHistoryItem> project_history_items(std::span<const Message> entries, const SessionId& session,
                                                           rl::Timestamp started_at);

// How many items one stored entry projects to: one per result of a tool_result entry, none
// for the kinds that are not shown, otherwise one.
std::size_t projected_item_count(const Message& entry);

struct HistoryWindowError {
  std::string_view code() const { return "invalid_history_window"; }
  std::string_view display() const { return "offset must not exceed projected history length"; }
  friend bool operator==(const HistoryWindowError&, const HistoryWindowError&) = default;
};

// Where a window of the projection lies in the log. Planned from the whole log without
// projecting anything, so that a reader holding the log's lock copies only the entries
// [raw_begin, raw_end) and projects them after letting go.
struct HistoryWindowPlan {
  std::uint64_t total = 0;    // items of the whole projection, synthetic head included
  std::uint64_t offset = 0;
  std::uint64_t end = 0;      // one past the window's last projected index
  bool synthetic = false;     // the projection starts with the synthetic head
  std::size_t raw_begin = 0;
  std::size_t raw_end = 0;
  std::uint64_t raw_begin_projected = 0;   // projected index of raw_begin's first item
  friend bool operator==(const HistoryWindowPlan&, const HistoryWindowPlan&) = default;
};

// Refuses an offset past the end (an equal one is an empty window); offset + limit saturates.
std::expected<HistoryWindowPlan, HistoryWindowError> plan_history_window(std::span<const Message> entries,
                                                                        std::optional<std::uint64_t> offset,
                                                                        std::optional<std::uint64_t> limit);

// What a reader holding the log's lock takes: the plan over the whole log and copies of only
// the window's entries. Cost under the lock: one pass over the entry kinds, then the window.
struct HistoryWindowCopy {
  HistoryWindowPlan plan;
  std::vector<Message> entries;   // [plan.raw_begin, plan.raw_end)
};
std::expected<HistoryWindowCopy, HistoryWindowError> copy_history_window(std::span<const Message> entries,
                                                                        std::optional<std::uint64_t> offset,
                                                                        std::optional<std::uint64_t> limit);

// The page of a plan from the entries [plan.raw_begin, plan.raw_end) of the log it was made on.
SessionHistorySnapshot history_snapshot_of_window(const SessionId& session, std::uint64_t history_revision,
                                                  rl::Timestamp started_at, const HistoryWindowPlan& plan,
                                                  std::span<const Message> window_entries,
                                                  std::optional<std::uint64_t> limit);

// One page of the projected history of the whole log: plan, then project the window only.
std::expected<SessionHistorySnapshot, HistoryWindowError> build_history_snapshot(
    const SessionId& session, std::uint64_t history_revision, rl::Timestamp started_at,
    std::span<const Message> entries, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit);

}  // namespace ow::core
