// System reminders: a daemon-made notice for the model, the reason it was emitted (an open
// form that keeps reasons of newer versions by their tag) and the 49 reasons this version
// knows, with the instruction-file record two of them carry.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/ids/uuid_ids.hpp"

namespace ow::core {

// One project instruction file (AGENTS.md family) with its rendered body.
struct AgentsMdEntry {
  std::filesystem::path path;
  std::string content;
  friend bool operator==(const AgentsMdEntry&, const AgentsMdEntry&) = default;
};
OW_RL_DECLARE(AgentsMdEntry);

struct KnownSystemReminderReason {
  struct SessionStart {
    friend bool operator==(const SessionStart&, const SessionStart&) = default;
  };
  struct SessionResumed {
    friend bool operator==(const SessionResumed&, const SessionResumed&) = default;
  };
  struct ResumedFromDifferentDirectory {
    friend bool operator==(const ResumedFromDifferentDirectory&, const ResumedFromDifferentDirectory&) = default;
  };
  struct PostCompaction {
    CompactionId compaction_id{};
    friend bool operator==(const PostCompaction&, const PostCompaction&) = default;
  };
  struct PostContextCleared {
    friend bool operator==(const PostContextCleared&, const PostContextCleared&) = default;
  };
  struct HookAdditionalContext {
    std::string hook_name{};
    friend bool operator==(const HookAdditionalContext&, const HookAdditionalContext&) = default;
  };
  struct SkillReference {
    std::string name{};
    std::optional<PromptId> prompt_id{};
    friend bool operator==(const SkillReference&, const SkillReference&) = default;
  };
  struct SkillReferenceIndex {
    std::vector<std::string> names{};
    friend bool operator==(const SkillReferenceIndex&, const SkillReferenceIndex&) = default;
  };
  struct FileReference {
    std::string path{};
    std::string kind{};
    std::optional<PromptId> prompt_id{};
    friend bool operator==(const FileReference&, const FileReference&) = default;
  };
  struct SubagentReference {
    std::string name{};
    std::optional<PromptId> prompt_id{};
    friend bool operator==(const SubagentReference&, const SubagentReference&) = default;
  };
  struct ForcedToolCall {
    std::string tool_name{};
    friend bool operator==(const ForcedToolCall&, const ForcedToolCall&) = default;
  };
  struct ContextPressure {
    friend bool operator==(const ContextPressure&, const ContextPressure&) = default;
  };
  struct TaskTrackingNudge {
    friend bool operator==(const TaskTrackingNudge&, const TaskTrackingNudge&) = default;
  };
  struct ConversationUpdateNudge {
    friend bool operator==(const ConversationUpdateNudge&, const ConversationUpdateNudge&) = default;
  };
  struct TodoStatusNudge {
    friend bool operator==(const TodoStatusNudge&, const TodoStatusNudge&) = default;
  };
  struct TodoStorageRewound {
    friend bool operator==(const TodoStorageRewound&, const TodoStorageRewound&) = default;
  };
  struct GoalReminder {
    friend bool operator==(const GoalReminder&, const GoalReminder&) = default;
  };
  struct PlanModeReinforcement {
    friend bool operator==(const PlanModeReinforcement&, const PlanModeReinforcement&) = default;
  };
  struct PlanReviewRequired {
    friend bool operator==(const PlanReviewRequired&, const PlanReviewRequired&) = default;
  };
  struct PlanVerification {
    friend bool operator==(const PlanVerification&, const PlanVerification&) = default;
  };
  struct CwdChanged {
    friend bool operator==(const CwdChanged&, const CwdChanged&) = default;
  };
  struct WorkingDirectoryDeleted {
    friend bool operator==(const WorkingDirectoryDeleted&, const WorkingDirectoryDeleted&) = default;
  };
  struct McpServerDisabled {
    std::string server_name{};
    friend bool operator==(const McpServerDisabled&, const McpServerDisabled&) = default;
  };
  struct McpServerEnabled {
    std::string server_name{};
    friend bool operator==(const McpServerEnabled&, const McpServerEnabled&) = default;
  };
  struct McpServerReconnected {
    std::string server_name{};
    friend bool operator==(const McpServerReconnected&, const McpServerReconnected&) = default;
  };
  struct McpServerCatalogShrank {
    std::string server_name{};
    friend bool operator==(const McpServerCatalogShrank&, const McpServerCatalogShrank&) = default;
  };
  struct PermissionRuleMessage {
    std::string tool_name{};
    friend bool operator==(const PermissionRuleMessage&, const PermissionRuleMessage&) = default;
  };
  struct EmptyResponseNudge {
    friend bool operator==(const EmptyResponseNudge&, const EmptyResponseNudge&) = default;
  };
  struct NotificationDrain {
    friend bool operator==(const NotificationDrain&, const NotificationDrain&) = default;
  };
  struct PlanReentryTodoCleanup {
    friend bool operator==(const PlanReentryTodoCleanup&, const PlanReentryTodoCleanup&) = default;
  };
  struct ReasoningLoopDetected {
    std::uint32_t consecutive_blocks{};
    std::uint32_t opaque_blocks{};
    friend bool operator==(const ReasoningLoopDetected&, const ReasoningLoopDetected&) = default;
  };
  struct ReasoningLoopTurnEscalation {
    std::uint32_t turn_detections{};
    friend bool operator==(const ReasoningLoopTurnEscalation&, const ReasoningLoopTurnEscalation&) = default;
  };
  struct LoopStreakCrop {
    friend bool operator==(const LoopStreakCrop&, const LoopStreakCrop&) = default;
  };
  struct OutputLoopMild {
    friend bool operator==(const OutputLoopMild&, const OutputLoopMild&) = default;
  };
  struct OutputLoopStrong {
    friend bool operator==(const OutputLoopStrong&, const OutputLoopStrong&) = default;
  };
  struct ToolMarkupBounce {
    friend bool operator==(const ToolMarkupBounce&, const ToolMarkupBounce&) = default;
  };
  struct LspServerMissing {
    std::string server_id{};
    std::string command{};
    std::vector<std::string> aliases{};
    std::string file_type{};
    friend bool operator==(const LspServerMissing&, const LspServerMissing&) = default;
  };
  struct ModelGroupDegraded {
    friend bool operator==(const ModelGroupDegraded&, const ModelGroupDegraded&) = default;
  };
  struct FacetSwitchDeclined {
    std::string target_facet{};
    friend bool operator==(const FacetSwitchDeclined&, const FacetSwitchDeclined&) = default;
  };
  struct UnresolvedFacetTool {
    friend bool operator==(const UnresolvedFacetTool&, const UnresolvedFacetTool&) = default;
  };
  struct RepeatedIdenticalToolCalls {
    std::uint32_t consecutive_calls{};
    friend bool operator==(const RepeatedIdenticalToolCalls&, const RepeatedIdenticalToolCalls&) = default;
  };
  struct ConsecutiveToolFailures {
    std::string tool_name{};
    std::uint32_t consecutive_failures{};
    friend bool operator==(const ConsecutiveToolFailures&, const ConsecutiveToolFailures&) = default;
  };
  struct ActivePlanUpdated {
    std::string path{};
    friend bool operator==(const ActivePlanUpdated&, const ActivePlanUpdated&) = default;
  };
  struct CompactionEscalation {
    friend bool operator==(const CompactionEscalation&, const CompactionEscalation&) = default;
  };
  struct AgentsMdChain {
    std::vector<std::string> paths{};
    friend bool operator==(const AgentsMdChain&, const AgentsMdChain&) = default;
  };
  struct AgentsMdDiscovery {
    std::string path{};
    friend bool operator==(const AgentsMdDiscovery&, const AgentsMdDiscovery&) = default;
  };
  struct AgentsMdChainInjected {
    std::vector<AgentsMdEntry> files{};
    friend bool operator==(const AgentsMdChainInjected&, const AgentsMdChainInjected&) = default;
  };
  struct AgentsMdDiscoveryInjected {
    AgentsMdEntry file{};
    friend bool operator==(const AgentsMdDiscoveryInjected&, const AgentsMdDiscoveryInjected&) = default;
  };
  struct AgentsMdReattachPaths {
    std::vector<std::string> paths{};
    friend bool operator==(const AgentsMdReattachPaths&, const AgentsMdReattachPaths&) = default;
  };
  std::variant<
      SessionStart,
      SessionResumed,
      ResumedFromDifferentDirectory,
      PostCompaction,
      PostContextCleared,
      HookAdditionalContext,
      SkillReference,
      SkillReferenceIndex,
      FileReference,
      SubagentReference,
      ForcedToolCall,
      ContextPressure,
      TaskTrackingNudge,
      ConversationUpdateNudge,
      TodoStatusNudge,
      TodoStorageRewound,
      GoalReminder,
      PlanModeReinforcement,
      PlanReviewRequired,
      PlanVerification,
      CwdChanged,
      WorkingDirectoryDeleted,
      McpServerDisabled,
      McpServerEnabled,
      McpServerReconnected,
      McpServerCatalogShrank,
      PermissionRuleMessage,
      EmptyResponseNudge,
      NotificationDrain,
      PlanReentryTodoCleanup,
      ReasoningLoopDetected,
      ReasoningLoopTurnEscalation,
      LoopStreakCrop,
      OutputLoopMild,
      OutputLoopStrong,
      ToolMarkupBounce,
      LspServerMissing,
      ModelGroupDegraded,
      FacetSwitchDeclined,
      UnresolvedFacetTool,
      RepeatedIdenticalToolCalls,
      ConsecutiveToolFailures,
      ActivePlanUpdated,
      CompactionEscalation,
      AgentsMdChain,
      AgentsMdDiscovery,
      AgentsMdChainInjected,
      AgentsMdDiscoveryInjected,
      AgentsMdReattachPaths>
      value;

  // Defined in system_reminder.cpp, so that a file copying or comparing reasons does not
  // instantiate these over all 49 kinds again. Built from a kind: KnownSystemReminderReason{SessionStart{}}.
  KnownSystemReminderReason() = default;
  template <class K>
    requires std::is_constructible_v<decltype(value), K&&> &&
             (!std::is_same_v<std::remove_cvref_t<K>, KnownSystemReminderReason>)
  KnownSystemReminderReason(K&& kind) : value(std::forward<K>(kind)) {}   // NOLINT: reasons are built from their kinds
  KnownSystemReminderReason(const KnownSystemReminderReason&);
  KnownSystemReminderReason(KnownSystemReminderReason&&) noexcept;
  KnownSystemReminderReason& operator=(const KnownSystemReminderReason&);
  KnownSystemReminderReason& operator=(KnownSystemReminderReason&&) noexcept;
  ~KnownSystemReminderReason();

  // The wire tag, e.g. "session_start".
  std::string_view tag() const;

  friend bool operator==(const KnownSystemReminderReason&, const KnownSystemReminderReason&);
};
OW_RL_DECLARE(KnownSystemReminderReason);

// Exact, case-sensitive match against the 49 known tags.
bool is_known_system_reminder_reason_tag(std::string_view tag);

// A known reason, or the bare tag of one this version does not know (its other members are
// not kept). Always written as a JSON object.
class SystemReminderReason {
 public:
  struct Unknown {
    std::string tag;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  SystemReminderReason() = default;
  SystemReminderReason(KnownSystemReminderReason known);   // NOLINT: lossless
  template <class Alt>
    requires std::is_constructible_v<decltype(KnownSystemReminderReason::value), Alt>
  SystemReminderReason(Alt alt) : value_(KnownSystemReminderReason{std::move(alt)}) {}   // NOLINT
  static SystemReminderReason unknown(std::string tag);

  bool is_known() const { return value_.index() == 0; }
  const KnownSystemReminderReason* known() const { return std::get_if<KnownSystemReminderReason>(&value_); }
  const Unknown* unknown_reason() const { return std::get_if<Unknown>(&value_); }
  std::string_view tag() const;
  // Refused for an unknown reason, which is handed back unchanged.
  std::expected<KnownSystemReminderReason, SystemReminderReason> to_known() const;

  friend bool operator==(const SystemReminderReason&, const SystemReminderReason&) = default;

 private:
  std::variant<KnownSystemReminderReason, Unknown> value_;
};
OW_RL_DECLARE(SystemReminderReason);

struct SystemReminder {
  std::string slug;           // e.g. "goal-reminder"
  std::string display_name;   // for people; never shown to the model
  std::string body;           // what the model is shown
  SystemReminderReason reason;
  rl::Timestamp emitted_at;
  friend bool operator==(const SystemReminder&, const SystemReminder&) = default;
};
OW_RL_DECLARE(SystemReminder);

}  // namespace ow::core
