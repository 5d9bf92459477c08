// Message: one entry of a session's conversation log, a union of 34 kinds written as one
// JSON object tagged by `type`. Every kind has a fixed provider visibility, and the part of
// a log a provider sees starts at its latest boundary entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/content/content_block.hpp"
#include "core/content/native_compaction.hpp"
#include "core/goal/notification.hpp"
#include "core/ids/session_id.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/inference/reasoning_effort.hpp"
#include "core/message/compaction_records.hpp"
#include "core/message/message_enums.hpp"
#include "core/message/system_reminder.hpp"
#include "core/message/thinking_run.hpp"
#include "core/options/model_options_state.hpp"
#include "core/options/resolved_selection.hpp"
#include "core/options/routing_snapshot.hpp"
#include "core/state/state_delta.hpp"
#include "core/tool/tool_result.hpp"
#include "core/wire/classifier.hpp"
#include "core/wire/permission_monitor.hpp"

namespace ow::core {

// The kinds, defined outside Message so that their member defaults are usable by the
// variant. Kind names that are also record names (ToolResult, SystemReminder, ...) name
// the kind here; members refer to the records by their qualified names.
namespace message_kind {

struct SessionLifecycle {
  SessionLifecycleKind kind = SessionLifecycleKind::created;
  SessionId session_id;
  rl::Timestamp emitted_at;
  friend bool operator==(const SessionLifecycle&, const SessionLifecycle&) = default;
};
struct User {
  std::string content;
  PromptId prompt_id;
  MessageUserKind kind = MessageUserKind::human;
  rl::Timestamp emitted_at;
  friend bool operator==(const User&, const User&) = default;
};
struct Assistant {
  std::vector<ContentBlock> blocks;
  PromptId prompt_id;
  rl::Timestamp emitted_at;
  std::optional<std::vector<ThinkingRunDuration>> thinking_run_durations;   // [] is a value
  bool harness_generated = false;
  friend bool operator==(const Assistant&, const Assistant&) = default;
};
struct ToolResult {
  std::vector<::ow::core::ToolResult> results;
  PromptId prompt_id;
  rl::Timestamp emitted_at;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
struct StateUpdate {
  ::ow::core::StateDelta delta;
  rl::Timestamp emitted_at;
  friend bool operator==(const StateUpdate&, const StateUpdate&) = default;
};
struct FacetSwitch {
  std::string from_facet;
  std::string to_facet;
  PromptId prompt_id;
  rl::Timestamp emitted_at;
  friend bool operator==(const FacetSwitch&, const FacetSwitch&) = default;
};
struct ModelSwitch {
  std::string from_model;
  std::optional<ReasoningEffort> from_reasoning_effort;
  std::string to_model;
  std::optional<ReasoningEffort> to_reasoning_effort;
  rl::Timestamp emitted_at;
  friend bool operator==(const ModelSwitch&, const ModelSwitch&) = default;
};
struct ModelSwitchV1 {
  ResolvedSelectionSnapshotV1 selection;
  rl::Timestamp emitted_at;
  friend bool operator==(const ModelSwitchV1&, const ModelSwitchV1&) = default;
};
struct ModelSwitchV2 {
  ResolvedSelectionSnapshotV1 selection;
  std::optional<ModelSwitchEditFormatSnapshotV1> edit_format_snapshot;
  std::optional<std::string> facet_from;
  std::optional<std::string> facet_to;
  rl::Timestamp emitted_at;
  friend bool operator==(const ModelSwitchV2&, const ModelSwitchV2&) = default;
};
struct ModelOptionsChangedV1 {
  ModelOptionMutation action;
  ResolvedSelectionSnapshotV1 selection;
  rl::Timestamp emitted_at;
  friend bool operator==(const ModelOptionsChangedV1&, const ModelOptionsChangedV1&) = default;
};
struct PermissionModeSwitchV1 {
  PermissionMonitor monitor;
  std::string source;   // "interactive" for a switch made through the route
  rl::Timestamp emitted_at;
  friend bool operator==(const PermissionModeSwitchV1&, const PermissionModeSwitchV1&) = default;
};
struct McpServerSwitchV1 {
  std::string server_name;
  bool enabled = false;
  rl::Timestamp switched_at;
  std::uint64_t action_seq = 0;
  friend bool operator==(const McpServerSwitchV1&, const McpServerSwitchV1&) = default;
};
struct RewindReaskDisclosureV1 {
  std::uint64_t rewound_to_index = 0;
  std::optional<PromptId> rewound_to_prompt_id;
  std::string question_call_id;
  PendingTurnInputId correlation_id;
  rl::Timestamp emitted_at;
  friend bool operator==(const RewindReaskDisclosureV1&, const RewindReaskDisclosureV1&) = default;
};
struct ModelRoutingV1 {
  SelectionRoutingSnapshotV1 snapshot;
  rl::Timestamp emitted_at;
  friend bool operator==(const ModelRoutingV1&, const ModelRoutingV1&) = default;
};
struct ContextCleared {
  std::string facet;
  std::optional<std::filesystem::path> plan_path;   // written as null when none
  rl::Timestamp emitted_at;
  friend bool operator==(const ContextCleared&, const ContextCleared&) = default;
};
struct Notification {
  std::vector<::ow::core::Notification> notifications;
  rl::Timestamp emitted_at;
  friend bool operator==(const Notification&, const Notification&) = default;
};
struct PluginCardV1 {
  std::string plugin;
  std::string markdown;
  NotificationId id;
  rl::Timestamp emitted_at;
  friend bool operator==(const PluginCardV1&, const PluginCardV1&) = default;
};
struct CompactionFencepost {
  CompactionId compaction_id;
  std::string summary;
  ReattachmentState reattachment;
  rl::Timestamp emitted_at;
  std::optional<std::string> compaction_prompt;
  std::optional<std::string> continuation_prompt;
  std::optional<CompactionProjection> compaction_projection;
  friend bool operator==(const CompactionFencepost&, const CompactionFencepost&) = default;
};
struct NativeCompactionBoundaryV1 {
  ::ow::core::NativeCompactionBoundaryV1 boundary;
  friend bool operator==(const NativeCompactionBoundaryV1&, const NativeCompactionBoundaryV1&) = default;
};
struct PortableContextTransitionV1 {
  ::ow::core::PortableContextTransitionV1 transition;
  friend bool operator==(const PortableContextTransitionV1&, const PortableContextTransitionV1&) = default;
};
struct NativeMeasurementMarkerV1 {
  ::ow::core::NativeMeasurementMarkerV1 marker;
  friend bool operator==(const NativeMeasurementMarkerV1&, const NativeMeasurementMarkerV1&) = default;
};
struct NativeMeasurementObservationV1 {
  ::ow::core::NativeMeasurementObservationV1 observation;
  friend bool operator==(const NativeMeasurementObservationV1&, const NativeMeasurementObservationV1&) = default;
};
struct ToolExposureReminder {
  std::string text;
  rl::Timestamp emitted_at;
  friend bool operator==(const ToolExposureReminder&, const ToolExposureReminder&) = default;
};
struct SystemReminder {
  ::ow::core::SystemReminder reminder;
  friend bool operator==(const SystemReminder&, const SystemReminder&) = default;
};
// Read only: new decisions are written as ClassifierDecisionV1.
struct ClassifierDecision {
  PromptId prompt_id;
  std::string call_id;
  std::string tool_name;
  std::optional<std::string> command;
  ClassifierOutcome outcome = ClassifierOutcome::allow;
  std::optional<ClassifierRiskLevel> risk_level;                          // unknown levels read as none
  std::optional<ClassifierPermissivenessLevel> user_permissiveness_level; // also read as user_authorization_level
  std::optional<std::string> explanation;                                 // also read as reason
  rl::Timestamp emitted_at;
  std::optional<std::string> subagent_handle;
  friend bool operator==(const ClassifierDecision&, const ClassifierDecision&) = default;
};
struct ClassifierDecisionV1 {
  PromptId prompt_id;
  std::string call_id;
  std::string tool_name;
  std::optional<std::string> command;
  ClassifierOutcome outcome = ClassifierOutcome::allow;
  ClassifierRiskLevel risk_level = ClassifierRiskLevel::low;
  ClassifierPermissivenessLevel user_permissiveness_level = ClassifierPermissivenessLevel::unknown;
  ClassifierExplanation explanation;
  rl::Timestamp emitted_at;
  std::optional<std::string> subagent_handle;
  friend bool operator==(const ClassifierDecisionV1&, const ClassifierDecisionV1&) = default;
};
struct ImageReference {
  std::string path;
  std::string media_type;
  rl::Bytes data;
  std::uint64_t file_size_bytes = 0;
  PromptId prompt_id;
  rl::Timestamp emitted_at;
  friend bool operator==(const ImageReference&, const ImageReference&) = default;
};
struct SubagentSpawn {
  std::string handle;
  std::string subagent_type;
  std::string model;
  rl::Timestamp emitted_at;
  friend bool operator==(const SubagentSpawn&, const SubagentSpawn&) = default;
};
struct SubagentSpawnV1 {
  std::string handle;
  std::string subagent_type;
  std::string model;
  ResolvedSelectionSnapshotV1 selection;
  rl::Timestamp emitted_at;
  friend bool operator==(const SubagentSpawnV1&, const SubagentSpawnV1&) = default;
};
struct SubagentSpawnV2 {
  std::string handle;
  std::string subagent_type;
  std::string model;
  ResolvedSelectionSnapshotV1 selection;
  SubagentLaunchContextV1 launch;
  rl::Timestamp emitted_at;
  friend bool operator==(const SubagentSpawnV2&, const SubagentSpawnV2&) = default;
};
struct InferenceOutcomeV1 {
  PromptId prompt_id;
  ::ow::core::InferenceOutcomeV1 outcome;
  rl::Timestamp emitted_at;
  std::optional<std::string> subagent_handle;
  friend bool operator==(const InferenceOutcomeV1&, const InferenceOutcomeV1&) = default;
};
struct TurnOutcomeV1 {
  PromptId prompt_id;
  TurnOutcome outcome = make_turn_outcome(TurnOutcomeKnown::completed);
  rl::Timestamp ended_at;
  std::optional<PromptId> superseded_by;
  std::optional<std::string> error;  // an errored turn's reason as it was shown; older records lack it
  friend bool operator==(const TurnOutcomeV1&, const TurnOutcomeV1&) = default;
};
struct SubagentComplete {
  std::string handle;
  SubagentOutcome outcome;
  std::string result_summary;
  rl::Timestamp emitted_at;
  friend bool operator==(const SubagentComplete&, const SubagentComplete&) = default;
};
struct LocalCommand {
  std::string command;
  std::string stdout;
  std::string stderr;
  std::optional<std::int32_t> exit_code;   // written as null when none
  bool shared_with_agent = false;          // only shared commands are persisted
  PromptId prompt_id;
  rl::Timestamp emitted_at;
  friend bool operator==(const LocalCommand&, const LocalCommand&) = default;
};

}  // namespace message_kind

struct Message {
  using SessionLifecycle = message_kind::SessionLifecycle;
  using User = message_kind::User;
  using Assistant = message_kind::Assistant;
  using ToolResult = message_kind::ToolResult;
  using StateUpdate = message_kind::StateUpdate;
  using FacetSwitch = message_kind::FacetSwitch;
  using ModelSwitch = message_kind::ModelSwitch;
  using ModelSwitchV1 = message_kind::ModelSwitchV1;
  using ModelSwitchV2 = message_kind::ModelSwitchV2;
  using ModelOptionsChangedV1 = message_kind::ModelOptionsChangedV1;
  using PermissionModeSwitchV1 = message_kind::PermissionModeSwitchV1;
  using McpServerSwitchV1 = message_kind::McpServerSwitchV1;
  using RewindReaskDisclosureV1 = message_kind::RewindReaskDisclosureV1;
  using ModelRoutingV1 = message_kind::ModelRoutingV1;
  using ContextCleared = message_kind::ContextCleared;
  using Notification = message_kind::Notification;
  using PluginCardV1 = message_kind::PluginCardV1;
  using CompactionFencepost = message_kind::CompactionFencepost;
  using NativeCompactionBoundaryV1 = message_kind::NativeCompactionBoundaryV1;
  using PortableContextTransitionV1 = message_kind::PortableContextTransitionV1;
  using NativeMeasurementMarkerV1 = message_kind::NativeMeasurementMarkerV1;
  using NativeMeasurementObservationV1 = message_kind::NativeMeasurementObservationV1;
  using ToolExposureReminder = message_kind::ToolExposureReminder;
  using SystemReminder = message_kind::SystemReminder;
  using ClassifierDecision = message_kind::ClassifierDecision;
  using ClassifierDecisionV1 = message_kind::ClassifierDecisionV1;
  using ImageReference = message_kind::ImageReference;
  using SubagentSpawn = message_kind::SubagentSpawn;
  using SubagentSpawnV1 = message_kind::SubagentSpawnV1;
  using SubagentSpawnV2 = message_kind::SubagentSpawnV2;
  using InferenceOutcomeV1 = message_kind::InferenceOutcomeV1;
  using TurnOutcomeV1 = message_kind::TurnOutcomeV1;
  using SubagentComplete = message_kind::SubagentComplete;
  using LocalCommand = message_kind::LocalCommand;

  using Kind = std::variant<SessionLifecycle, User, Assistant, ToolResult, StateUpdate, FacetSwitch, ModelSwitch,
                            ModelSwitchV1, ModelSwitchV2, ModelOptionsChangedV1, PermissionModeSwitchV1,
                            McpServerSwitchV1, RewindReaskDisclosureV1, ModelRoutingV1, ContextCleared, Notification,
                            PluginCardV1, CompactionFencepost, NativeCompactionBoundaryV1, PortableContextTransitionV1,
                            NativeMeasurementMarkerV1, NativeMeasurementObservationV1, ToolExposureReminder,
                            SystemReminder, ClassifierDecision, ClassifierDecisionV1, ImageReference, SubagentSpawn,
                            SubagentSpawnV1, SubagentSpawnV2, InferenceOutcomeV1, TurnOutcomeV1, SubagentComplete,
                            LocalCommand>;
  Kind value;

  // Defined out of line (message*.cpp), so that a file copying or comparing messages does not
  // instantiate these over all 34 kinds again. Built from a kind: Message{Message::User{...}}.
  Message() = default;
  template <class K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::remove_cvref_t<K>, Message>)
  Message(K&& kind) : value(std::forward<K>(kind)) {}   // NOLINT: messages are built from their kinds
  Message(const Message&);
  Message(Message&&) noexcept;
  Message& operator=(const Message&);
  Message& operator=(Message&&);
  ~Message();

  std::string_view type_tag() const;
  friend bool operator==(const Message&, const Message&);
};
OW_RL_DECLARE(Message);

// How the provider-bound history treats a kind.
enum class ProviderVisibility {
  yes,           // sent as conversation (a user entry blank after trimming is not)
  when_shared,   // local commands: only with shared_with_agent
  context,       // sent as daemon-injected context
  no,            // kept in durable history, never sent
  projected,     // portable transitions: converted into the history they stand for
};
struct KindVisibility {
  ProviderVisibility visibility;
  bool boundary;   // context_cleared, compaction fencepost, native boundary, portable transition
};
KindVisibility kind_visibility(const Message& m);

// Whether the entry itself goes to a provider when it lies in the visible part of a log
// (a context_cleared boundary never does; a portable transition is converted by the filter).
bool is_sent_to_provider(const Message& m);

// Index of the first entry of the provider-visible part: after the latest context_cleared
// entry, at the latest other boundary, else 0. Equals the size when nothing is visible.
std::size_t provider_visible_start(std::span<const Message> log);

}  // namespace ow::core
