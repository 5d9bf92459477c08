// DaemonEvent: everything a session daemon reports to its clients, one tagged value per
// event. Each kind is a plain record; the JSON form ({"type": kind, members...}), the reader
// with its error texts and both schema views come from the declarations in
// daemon_event_records.cpp and the kinds' files it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/catalog/catalog.hpp"
#include "core/catalog/plugin_event.hpp"
#include "core/content/block_delta.hpp"
#include "core/content/content_block.hpp"
#include "core/content/native_compaction.hpp"
#include "core/error/failure_reason.hpp"
#include "core/error/provider_error.hpp"
#include "core/error/provider_metadata.hpp"
#include "core/event/event_types.hpp"
#include "core/goal/goal.hpp"
#include "core/goal/notification.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/inference/reasoning_effort.hpp"
#include "core/message/message_enums.hpp"
#include "core/message/system_reminder.hpp"
#include "core/options/model_options_state.hpp"
#include "core/options/resolved_selection.hpp"
#include "core/state/state_values.hpp"
#include "core/state/tool_exposure.hpp"
#include "core/sync/sync_ids.hpp"
#include "core/tool/service_state.hpp"
#include "core/tool/tool_loading.hpp"
#include "core/tool/tool_result.hpp"
#include "core/wire/ask_user_question.hpp"
#include "core/wire/classifier.hpp"
#include "core/wire/classifier_report.hpp"
#include "core/wire/compaction_bodies.hpp"
#include "core/wire/permission_monitor.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "core/wire/prompt_image.hpp"
#include "core/wire/reload_report.hpp"

namespace ow::core {

struct DaemonEvent {
  using Timestamp = rl::Timestamp;
  // The sub-agent on whose behalf the event was produced; absent for the main session.
  using SubagentHandle = std::optional<std::string>;

  struct PluginEvent {
    core::PluginEvent plugin_event;
    friend bool operator==(const PluginEvent&, const PluginEvent&) = default;
  };
  struct Heartbeat {
    Timestamp timestamp;
    SubagentHandle subagent_handle;
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
  };
  struct ContentBlockStart {
    PromptId prompt_id;
    std::uint32_t block_index = 0;
    ContentBlockKind block_type;
    SubagentHandle subagent_handle;
    friend bool operator==(const ContentBlockStart&, const ContentBlockStart&) = default;
  };
  struct ContentBlockDelta {
    PromptId prompt_id;
    std::uint32_t block_index = 0;
    BlockDeltaPayload delta;
    SubagentHandle subagent_handle;
    friend bool operator==(const ContentBlockDelta&, const ContentBlockDelta&) = default;
  };
  struct ContentBlockStop {
    PromptId prompt_id;
    std::uint32_t block_index = 0;
    SubagentHandle subagent_handle;
    friend bool operator==(const ContentBlockStop&, const ContentBlockStop&) = default;
  };
  struct MessageStart {
    PromptId prompt_id;
    SubagentHandle subagent_handle;
    friend bool operator==(const MessageStart&, const MessageStart&) = default;
  };
  struct MessageComplete {
    PromptId prompt_id;
    SubagentHandle subagent_handle;
    std::optional<CacheMissAlert> cache_miss_alert;
    friend bool operator==(const MessageComplete&, const MessageComplete&) = default;
  };
  struct TurnOutcomeV1 {
    PromptId prompt_id;
    TurnOutcome outcome;
    Timestamp ended_at;
    std::optional<PromptId> superseded_by;
    friend bool operator==(const TurnOutcomeV1&, const TurnOutcomeV1&) = default;
  };
  // Ephemeral: sent to the subscribers of the moment, never persisted or replayed.
  struct SessionIdle {
    PromptId prompt_id;
    friend bool operator==(const SessionIdle&, const SessionIdle&) = default;
  };
  struct PendingTurnInputQueued {
    PendingTurnInputId item_id;
    PromptId admission_prompt_id;
    std::string content;
    std::vector<PromptImagePart> images;
    std::uint64_t queue_revision = 0;
    SubagentHandle subagent_handle;
    friend bool operator==(const PendingTurnInputQueued&, const PendingTurnInputQueued&) = default;
  };
  struct PendingTurnInputDequeued {
    PendingTurnInputId item_id;
    std::uint64_t queue_revision = 0;
    SubagentHandle subagent_handle;
    friend bool operator==(const PendingTurnInputDequeued&, const PendingTurnInputDequeued&) = default;
  };
  struct PendingTurnInputDrained {
    std::vector<PendingTurnInputId> item_ids;
    std::vector<PromptId> admission_prompt_ids;
    PromptId final_prompt_id;
    std::uint64_t queue_revision = 0;
    std::string content;
    std::uint64_t raw_history_index = 0;
    std::vector<ResolvedPromptReference> resolved_references;
    SubagentHandle subagent_handle;
    friend bool operator==(const PendingTurnInputDrained&, const PendingTurnInputDrained&) = default;
  };
  struct ReloadQueued {
    friend bool operator==(const ReloadQueued&, const ReloadQueued&) = default;
  };
  struct GoalResumeQueued {
    GoalId goal_id;
    GoalLifecycle lifecycle;
    friend bool operator==(const GoalResumeQueued&, const GoalResumeQueued&) = default;
  };
  struct GoalClearQueued {
    GoalId goal_id;
    friend bool operator==(const GoalClearQueued&, const GoalClearQueued&) = default;
  };
  struct GoalControlFailed {
    GoalControlKind kind;
    GoalId goal_id;
    std::string error;   // bounded and sanitised by the producer
    friend bool operator==(const GoalControlFailed&, const GoalControlFailed&) = default;
  };
  struct ReloadCompleted {
    ReloadResponse response;
    friend bool operator==(const ReloadCompleted&, const ReloadCompleted&) = default;
  };
  struct PendingTurnInputDiscarded {
    std::vector<PendingTurnInputId> item_ids;
    std::vector<PromptId> admission_prompt_ids;   // left out when empty
    std::uint64_t queue_revision = 0;
    std::string reason;
    std::optional<std::string> content;
    std::optional<std::string> reason_code;   // an open set of codes
    std::vector<ResolvedPromptReference> missing_references;
    SubagentHandle subagent_handle;
    friend bool operator==(const PendingTurnInputDiscarded&, const PendingTurnInputDiscarded&) = default;
  };
  struct TurnCancelled {
    PromptId prompt_id;
    CancellationReason reason = CancellationReason::user_cancelled;
    SubagentHandle subagent_handle;
    friend bool operator==(const TurnCancelled&, const TurnCancelled&) = default;
  };
  struct ModelError {
    PromptId prompt_id;
    ProviderError error;
    SubagentHandle subagent_handle;
    friend bool operator==(const ModelError&, const ModelError&) = default;
  };
  struct HarnessError {
    PromptId prompt_id;
    std::string reason;
    SubagentHandle subagent_handle;
    friend bool operator==(const HarnessError&, const HarnessError&) = default;
  };
  // Made by the stream for one lagging subscriber; its envelope has no seq.
  struct StreamDiscontinuity {
    std::uint64_t missed = 0;
    SubagentHandle subagent_handle;
    friend bool operator==(const StreamDiscontinuity&, const StreamDiscontinuity&) = default;
  };
  struct ToolCall {
    PromptId prompt_id;
    std::string call_id;
    std::string name;
    std::optional<rl::Json> input;   // never written as null
    std::optional<std::uint64_t> raw_history_index;
    SubagentHandle subagent_handle;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  struct ToolResult {
    PromptId prompt_id;
    std::string call_id;
    std::optional<std::string> content;
    std::optional<ToolLiveDisplayContent> content_full;
    std::optional<std::string> write_target;
    std::optional<bool> is_error;
    SubagentHandle subagent_handle;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  struct JobPromoted {
    std::string job_id;
    SubagentHandle subagent_handle;
    friend bool operator==(const JobPromoted&, const JobPromoted&) = default;
  };
  struct JobCompleted {
    std::string job_id;
    std::int32_t exit_code = 0;
    SubagentHandle subagent_handle;
    friend bool operator==(const JobCompleted&, const JobCompleted&) = default;
  };
  struct JobExpiring {
    std::string job_id;
    SubagentHandle subagent_handle;
    friend bool operator==(const JobExpiring&, const JobExpiring&) = default;
  };
  struct JobCancelled {
    std::string job_id;
    SubagentHandle subagent_handle;
    friend bool operator==(const JobCancelled&, const JobCancelled&) = default;
  };
  struct JobUpdated {
    std::string job_id;
    SubagentHandle subagent_handle;
    friend bool operator==(const JobUpdated&, const JobUpdated&) = default;
  };
  struct SessionRewound {
    std::uint64_t rewound_to_index = 0;   // a machine-size index on the wire ("uint")
    std::optional<PromptId> rewound_to_prompt_id;
    SubagentHandle subagent_handle;
    std::optional<std::string> reask_submitted_call_id;
    friend bool operator==(const SessionRewound&, const SessionRewound&) = default;
  };
  struct SessionStateChanged {
    std::vector<SessionStateDomain> domains;
    std::optional<std::string> source_subagent_handle;   // never stamped
    friend bool operator==(const SessionStateChanged&, const SessionStateChanged&) = default;
  };
  struct DaemonCatalogChanged {
    SyncEpochId daemon_epoch;
    RevisionString catalog_revision;
    std::vector<CatalogDomainV1> domains;
    friend bool operator==(const DaemonCatalogChanged&, const DaemonCatalogChanged&) = default;
  };
  struct SessionTitleChanged {
    std::string title;
    TitleChangeSource source = TitleChangeSource::operator_;
    std::optional<bool> title_applied;
    SubagentHandle subagent_handle;
    friend bool operator==(const SessionTitleChanged&, const SessionTitleChanged&) = default;
  };
  struct FacetSwitch {
    std::string from_facet;
    std::string to_facet;
    SubagentHandle subagent_handle;
    friend bool operator==(const FacetSwitch&, const FacetSwitch&) = default;
  };
  struct ContextCleared {
    std::string facet;
    std::optional<std::string> plan_path;
    SubagentHandle subagent_handle;
    friend bool operator==(const ContextCleared&, const ContextCleared&) = default;
  };
  struct ModelSwitch {
    std::string from_model;
    std::optional<ReasoningEffort> from_reasoning_effort;
    std::string to_model;
    std::optional<ReasoningEffort> to_reasoning_effort;
    SubagentHandle subagent_handle;
    std::optional<ResolvedSelectionV1> from_selection;
    std::optional<ResolvedSelectionV1> to_selection;
    bool recommend_autonomous_mode = false;   // always written; missing reads as false
    friend bool operator==(const ModelSwitch&, const ModelSwitch&) = default;
  };
  struct ModelOptionsChanged {
    ModelOptionMutation action;
    ResolvedSelectionSnapshotV1 selection;
    SubagentHandle subagent_handle;
    friend bool operator==(const ModelOptionsChanged&, const ModelOptionsChanged&) = default;
  };
  struct PermissionMonitorSwitch {
    PermissionMonitor from_monitor;
    PermissionMonitor to_monitor;
    SubagentHandle subagent_handle;
    friend bool operator==(const PermissionMonitorSwitch&, const PermissionMonitorSwitch&) = default;
  };
  // The large contexts are boxed so that this rare kind does not enlarge every event.
  struct Interrogative {
    PromptId prompt_id;
    InterrogativeId interrogative_id;
    std::string question;
    InterrogativeType interrogative_type = InterrogativeType::permission;
    std::optional<std::vector<ClarificationOption>> clarification_options;   // [] is kept
    std::optional<ExtensionContext> extension_context;
    std::optional<rl::Box<PlanHandoffContext>> plan_handoff;
    std::optional<rl::Box<GoalProposalContext>> goal_proposal;
    std::optional<rl::Box<PermissionCandidateRuleContext>> permission_candidate_rule;
    std::optional<rl::Box<PermissionToolCallContext>> permission_tool_call;
    SubagentHandle subagent_handle;
    std::optional<rl::Box<PermissionClassifierUnsureReportV1>> permission_classifier_unsure_report;
    friend bool operator==(const Interrogative&, const Interrogative&) = default;
  };
  struct AskUserQuestion {
    PromptId prompt_id;
    InterrogativeId interrogative_id;
    rl::Box<AskUserQuestionPayload> payload;
    SubagentHandle subagent_handle;
    friend bool operator==(const AskUserQuestion&, const AskUserQuestion&) = default;
  };
  struct HookFired {
    std::string event_type;
    std::string hook_name;
    HookOutcome outcome = HookOutcome::allowed;
    std::optional<std::string> additional_context;
    std::optional<PreModelTurnBlockV1> pre_model_block;
    SubagentHandle subagent_handle;
    friend bool operator==(const HookFired&, const HookFired&) = default;
  };
  struct ContextLoaded {
    std::string path;
    std::string hash;
    SubagentHandle subagent_handle;
    friend bool operator==(const ContextLoaded&, const ContextLoaded&) = default;
  };
  struct CompactionStarted {
    CompactionId compaction_id;
    CompactionReason reason = CompactionReason::threshold;
    SubagentHandle subagent_handle;
    std::optional<bool> provider_fired;
    std::optional<bool> estimate_fired;
    friend bool operator==(const CompactionStarted&, const CompactionStarted&) = default;
  };
  struct CompactionComplete {
    CompactionId compaction_id;
    std::uint64_t summary_length = 0;
    std::uint64_t preserved_files_count = 0;
    std::uint64_t todos_count = 0;
    SubagentHandle subagent_handle;
    std::optional<CompactionMethod> method;
    std::optional<bool> fallback;
    std::optional<NativeCompactionUsageV1> compaction_usage;
    friend bool operator==(const CompactionComplete&, const CompactionComplete&) = default;
  };
  struct CompactionCancelled {
    CompactionId compaction_id;
    CancellationReason reason = CancellationReason::user_cancelled;
    SubagentHandle subagent_handle;
    friend bool operator==(const CompactionCancelled&, const CompactionCancelled&) = default;
  };
  struct CompactionFailed {
    CompactionId compaction_id;
    FailureReason reason;
    SubagentHandle subagent_handle;
    std::optional<CompactionMethod> method;
    std::optional<bool> fallback_exhausted;
    friend bool operator==(const CompactionFailed&, const CompactionFailed&) = default;
  };
  struct CompactionRetry {
    CompactionId compaction_id;
    std::uint32_t attempt = 0;
    std::uint32_t max_attempts = 0;
    FailureReason reason;
    SubagentHandle subagent_handle;
    friend bool operator==(const CompactionRetry&, const CompactionRetry&) = default;
  };
  // Its producer sets the handle itself; stamping leaves it alone.
  struct SubagentCompactionNotice {
    CompactionId compaction_id;
    std::string summary;
    Timestamp emitted_at;
    SubagentHandle subagent_handle;
    friend bool operator==(const SubagentCompactionNotice&, const SubagentCompactionNotice&) = default;
  };
  struct NotificationQueued {
    Notification notification;
    SubagentHandle subagent_handle;
    friend bool operator==(const NotificationQueued&, const NotificationQueued&) = default;
  };
  struct NotificationsDrained {
    std::uint32_t count = 0;
    SubagentHandle subagent_handle;
    friend bool operator==(const NotificationsDrained&, const NotificationsDrained&) = default;
  };
  // A session-global toggle, never scoped to a sub-agent.
  struct NotificationAutodrainSwitch {
    bool enabled = false;
    friend bool operator==(const NotificationAutodrainSwitch&, const NotificationAutodrainSwitch&) = default;
  };
  struct SystemReminder {
    std::string slug;
    std::string display_name;
    std::string body;
    SystemReminderReason reason;
    Timestamp emitted_at;
    SubagentHandle subagent_handle;
    friend bool operator==(const SystemReminder&, const SystemReminder&) = default;
  };
  struct ToolReveal {
    PromptId prompt_id;
    std::vector<std::string> tool_names;
    ToolRevealSource source;
    SubagentHandle subagent_handle;
    friend bool operator==(const ToolReveal&, const ToolReveal&) = default;
  };
  struct ToolExposureChanged {
    ToolExposureReason reason;
    ToolLoading provider_capability_mode = ToolLoading::Eager;
    std::uint32_t revealed_count = 0;
    std::uint32_t exposed_count = 0;
    std::uint32_t catalog_count = 0;   // always written; missing reads as 0
    SubagentHandle subagent_handle;
    friend bool operator==(const ToolExposureChanged&, const ToolExposureChanged&) = default;
  };
  struct GoalDriverUpdate {
    GoalTransition transition;
    std::optional<CurrentGoal> goal;
    std::optional<std::string> proposed_summary;
    SubagentHandle subagent_handle;
    friend bool operator==(const GoalDriverUpdate&, const GoalDriverUpdate&) = default;
  };
  struct ClassifierDecision {
    PromptId prompt_id;
    std::string call_id;
    std::string tool_name;
    std::optional<std::string> command;
    ClassifierOutcome outcome = ClassifierOutcome::allow;
    std::optional<ClassifierRiskLevel> risk_level;                        // read leniently
    std::optional<ClassifierPermissivenessLevel> user_permissiveness_level;   // read leniently
    std::optional<std::string> explanation;
    SubagentHandle subagent_handle;
    friend bool operator==(const ClassifierDecision&, const ClassifierDecision&) = default;
  };
  struct PermissionClassifierFailed {
    PromptId prompt_id;
    std::string call_id;
    std::string tool_name;
    std::string error_category;
    std::string error_message;
    std::string action;
    SubagentHandle subagent_handle;
    friend bool operator==(const PermissionClassifierFailed&, const PermissionClassifierFailed&) = default;
  };
  struct PluginRegistered {
    std::string name;
    std::string version;
    std::string package_digest;
    std::uint32_t tool_count = 0;
    std::uint32_t hook_count = 0;
    SubagentHandle subagent_handle;
    friend bool operator==(const PluginRegistered&, const PluginRegistered&) = default;
  };
  struct PluginLoadFailed {
    std::optional<std::string> name;   // absent before the manifest name is known
    PluginLoadFailureStage stage;
    std::string reason;
    friend bool operator==(const PluginLoadFailed&, const PluginLoadFailed&) = default;
  };
  struct SubagentStarted {
    std::string handle;
    std::string subagent_type;
    std::string model;
    std::optional<Timestamp> occurred_at;
    friend bool operator==(const SubagentStarted&, const SubagentStarted&) = default;
  };
  struct SubagentCompleted {
    std::string handle;
    SubagentOutcome outcome;
    std::string result_summary;
    std::optional<Timestamp> occurred_at;
    friend bool operator==(const SubagentCompleted&, const SubagentCompleted&) = default;
  };
  struct SubagentModelFailover {
    std::string handle;
    std::string group;
    std::string from_selector;
    std::string to_selector;
    friend bool operator==(const SubagentModelFailover&, const SubagentModelFailover&) = default;
  };
  struct SubagentMessaged {
    std::string handle;
    std::string message_preview;
    Timestamp emitted_at;
    friend bool operator==(const SubagentMessaged&, const SubagentMessaged&) = default;
  };
  struct McpServerConnected {
    std::string server_name;
    McpTransportKind transport = McpTransportKind::stdio;
    std::uint32_t tool_count = 0;
    std::uint32_t resource_count = 0;
    friend bool operator==(const McpServerConnected&, const McpServerConnected&) = default;
  };
  struct McpServerDisconnected {
    std::string server_name;
    McpTransportKind transport = McpTransportKind::stdio;
    std::string reason;
    friend bool operator==(const McpServerDisconnected&, const McpServerDisconnected&) = default;
  };
  struct McpServerReconnecting {
    std::string server_name;
    McpTransportKind transport = McpTransportKind::stdio;
    std::uint32_t attempt = 0;
    std::uint64_t next_retry_in_ms = 0;
    friend bool operator==(const McpServerReconnecting&, const McpServerReconnecting&) = default;
  };
  struct McpServerDisabled {
    std::string server_name;
    McpTransportKind transport = McpTransportKind::stdio;
    std::string reason;
    friend bool operator==(const McpServerDisabled&, const McpServerDisabled&) = default;
  };
  struct McpServerCatalogShrank {
    std::string server_name;
    McpTransportKind transport = McpTransportKind::stdio;
    std::vector<std::string> removed_tool_names;
    friend bool operator==(const McpServerCatalogShrank&, const McpServerCatalogShrank&) = default;
  };
  struct ImageReferenceResolved {
    PromptId prompt_id;
    std::string path;
    std::string media_type;
    std::uint64_t file_size_bytes = 0;
    SubagentHandle subagent_handle;
    friend bool operator==(const ImageReferenceResolved&, const ImageReferenceResolved&) = default;
  };
  struct RetryWait {
    PromptId prompt_id;
    std::uint32_t attempt = 0;   // 1 is the first retry
    std::uint32_t max_retries = 0;
    std::uint64_t delay_ms = 0;
    std::string error_summary;
    std::string error_type;
    SubagentHandle subagent_handle;
    friend bool operator==(const RetryWait&, const RetryWait&) = default;
  };
  struct ProviderCooldownWait {
    PromptId prompt_id;
    std::string provider;
    std::uint64_t remaining_ms = 0;
    SubagentHandle subagent_handle;
    friend bool operator==(const ProviderCooldownWait&, const ProviderCooldownWait&) = default;
  };
  struct AgentBlockViolation {
    std::optional<PromptId> prompt_id;
    std::string path;
    std::string tool_name;
    SubagentHandle subagent_handle;
    friend bool operator==(const AgentBlockViolation&, const AgentBlockViolation&) = default;
  };
  struct InterrogativeWithdrawn {
    InterrogativeId interrogative_id;
    InterrogativeWithdrawalReason reason =
        make_interrogative_withdrawal_reason(InterrogativeWithdrawalReasonKnown::permission_monitor_changed);
    SubagentHandle subagent_handle;
    friend bool operator==(const InterrogativeWithdrawn&, const InterrogativeWithdrawn&) = default;
  };
  struct CacheWarmResultV1 {
    std::string model;
    CacheWarmOutcomeV1 outcome = CacheWarmOutcomeV1::completed;
    std::uint64_t duration_ms = 0;
    // Absent means the provider did not report the count; 0 is a reported value.
    std::optional<std::uint32_t> input_tokens;
    std::optional<std::uint32_t> cached_tokens;
    std::optional<std::uint32_t> cache_write_tokens;
    std::optional<std::uint32_t> output_tokens;
    std::optional<std::string> error_category;
    SubagentHandle subagent_handle;
    friend bool operator==(const CacheWarmResultV1&, const CacheWarmResultV1&) = default;
  };
  struct CacheWarmingPausedV1 {
    std::string model;
    SubagentHandle subagent_handle;
    CacheWarmingPauseReasonV1 reason = CacheWarmingPauseReasonV1::refresh_limit_reached;
    std::uint32_t refreshes_completed = 0;
    friend bool operator==(const CacheWarmingPausedV1&, const CacheWarmingPausedV1&) = default;
  };
  struct ServiceStateChanged {
    std::string service_name;
    ServiceState state;
    std::optional<std::uint32_t> pid;
    std::uint32_t restarts = 0;   // always written; missing reads as 0
    std::optional<std::string> message;
    friend bool operator==(const ServiceStateChanged&, const ServiceStateChanged&) = default;
  };
  struct PluginCardEmitted {
    std::string plugin;
    std::string markdown;
    bool durable = false;
    NotificationId id;
    Timestamp emitted_at;
    friend bool operator==(const PluginCardEmitted&, const PluginCardEmitted&) = default;
  };
  struct PluginHealthChanged {
    PluginHealthSnapshot health;
    friend bool operator==(const PluginHealthChanged&, const PluginHealthChanged&) = default;
  };

  // In declaration order; the order is part of the format (reader errors, schema oneOf).
  using Kind = std::variant<
      rl::Box<PluginEvent>, Heartbeat, rl::Box<ContentBlockStart>, ContentBlockDelta, ContentBlockStop, MessageStart, MessageComplete,
      TurnOutcomeV1, SessionIdle, PendingTurnInputQueued, PendingTurnInputDequeued, rl::Box<PendingTurnInputDrained>,
      ReloadQueued, GoalResumeQueued, GoalClearQueued, GoalControlFailed, rl::Box<ReloadCompleted>,
      rl::Box<PendingTurnInputDiscarded>, TurnCancelled, rl::Box<ModelError>, HarnessError, StreamDiscontinuity,
      rl::Box<ToolCall>, rl::Box<ToolResult>, JobPromoted, JobCompleted, JobExpiring, JobCancelled, JobUpdated, SessionRewound,
      SessionStateChanged, DaemonCatalogChanged, SessionTitleChanged, FacetSwitch, ContextCleared,
      rl::Box<ModelSwitch>, rl::Box<ModelOptionsChanged>, rl::Box<PermissionMonitorSwitch>, rl::Box<Interrogative>, AskUserQuestion,
      rl::Box<HookFired>, ContextLoaded, CompactionStarted, rl::Box<CompactionComplete>, CompactionCancelled,
      rl::Box<CompactionFailed>, CompactionRetry, SubagentCompactionNotice, rl::Box<NotificationQueued>, NotificationsDrained,
      NotificationAutodrainSwitch, rl::Box<SystemReminder>, ToolReveal, ToolExposureChanged, rl::Box<GoalDriverUpdate>,
      rl::Box<ClassifierDecision>, rl::Box<PermissionClassifierFailed>, rl::Box<PluginRegistered>, PluginLoadFailed,
      SubagentStarted, SubagentCompleted, SubagentModelFailover, SubagentMessaged, McpServerConnected,
      McpServerDisconnected, McpServerReconnecting, McpServerDisabled, McpServerCatalogShrank, ImageReferenceResolved,
      rl::Box<RetryWait>, ProviderCooldownWait, AgentBlockViolation, InterrogativeWithdrawn,
      rl::Box<CacheWarmResultV1>, CacheWarmingPausedV1, ServiceStateChanged, PluginCardEmitted,
      rl::Box<PluginHealthChanged>>;
  static constexpr std::size_t kKindCount = 78;

  Kind v;

  // The special members and the comparison are defined out of line (daemon_event*.cpp): inline,
  // every file that moves or compares an event would instantiate them over all 78 kinds.
  DaemonEvent() = default;
  DaemonEvent(const DaemonEvent&);
  DaemonEvent(DaemonEvent&&) noexcept;
  DaemonEvent& operator=(const DaemonEvent&);
  DaemonEvent& operator=(DaemonEvent&&);
  ~DaemonEvent();
  template <class K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::remove_cvref_t<K>, DaemonEvent>)
  DaemonEvent(K&& kind) : v(std::forward<K>(kind)) {}   // NOLINT: events are built from their kinds

  // The kind's wire name, the value of "type".
  std::string_view type_name() const;

  // Fills `subagent_handle` with a copy of `handle` on the stamped kinds when it is absent;
  // never overwrites a handle. Kinds without the member, and subagent_compaction_notice,
  // are left unchanged.
  void stamp_subagent_scope(std::string_view handle);

  // The kind held, if it is K (boxed kinds included).
  template <class K>
  const K* get_if() const {
    if constexpr (holds<rl::Box<K>>()) {
      if (const auto* b = std::get_if<rl::Box<K>>(&v)) return b->get();
      return nullptr;
    } else {
      return std::get_if<K>(&v);
    }
  }
  template <class K>
  K* get_if() {
    return const_cast<K*>(std::as_const(*this).get_if<K>());
  }

  friend bool operator==(const DaemonEvent&, const DaemonEvent&);

 private:
  template <class T, class V>
  struct holds_in;
  template <class T, class... A>
  struct holds_in<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};
  template <class T>
  static constexpr bool holds() {
    return holds_in<T, Kind>::value;
  }
};
OW_RL_DECLARE(DaemonEvent);

// The 78 wire names in declaration order.
const std::vector<std::string_view>& daemon_event_type_names();

}  // namespace ow::core
