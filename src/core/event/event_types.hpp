// The value types that daemon events carry and that belong to the event stream itself:
// the small enumerations of the event kinds, the interrogative and extension contexts, the
// sub-agent outcome, plugin health, tool-exposure reasons and the tool choice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/catalog/plugin.hpp"
#include "core/goal/notification.hpp"
#include "core/plugin_names.hpp"
#include "core/wire/interrogative_response.hpp"

namespace ow::core {

struct ExposurePlanDiscontinuityTrace;

enum class CancellationReason { user_cancelled, shutdown, hook_blocked };
OW_RL_DECLARE(CancellationReason);
// "UserCancelled", "Shutdown", "HookBlocked": the text shown to people.
std::string_view cancellation_reason_name(CancellationReason r);

enum class GoalControlKindKnown { resume, clear };
using GoalControlKind = rl::Open<GoalControlKindKnown>;
OW_RL_DECLARE(GoalControlKind);
// "resume", "clear", or the kept text.
std::string_view goal_control_kind_as_str(const GoalControlKind& k);

enum class TitleChangeSource { operator_, inferred, fallback };
OW_RL_DECLARE(TitleChangeSource);

enum class InterrogativeType { permission, confirmation, clarification, capability, plan_handoff, goal_proposal };
OW_RL_DECLARE(InterrogativeType);

// Open: the permission wait also withdraws for causes it names by text alone.
enum class InterrogativeWithdrawalReasonKnown { permission_monitor_changed };
using InterrogativeWithdrawalReason = rl::Open<InterrogativeWithdrawalReasonKnown>;
// Out of line, for default member initialisers: converting a known value in one instantiates
// the open value's constructor in every file that includes the record.
InterrogativeWithdrawalReason make_interrogative_withdrawal_reason(InterrogativeWithdrawalReasonKnown known);
OW_RL_DECLARE(InterrogativeWithdrawalReason);
struct InterrogativeWithdrawalReasonWire {
  std::string text;
  friend bool operator==(const InterrogativeWithdrawalReasonWire&, const InterrogativeWithdrawalReasonWire&) = default;
};
InterrogativeWithdrawalReasonWire to_wire(const InterrogativeWithdrawalReason& r);
InterrogativeWithdrawalReason from_wire(InterrogativeWithdrawalReasonWire w);

enum class HookOutcome { allowed, blocked, suppressed, error };
OW_RL_DECLARE(HookOutcome);

enum class CompactionReason { threshold, manual, capacity_rejection, agent_requested, model_switch };
OW_RL_DECLARE(CompactionReason);

enum class McpTransportKind { stdio, http };
OW_RL_DECLARE(McpTransportKind);

// Both read any unfamiliar string as `unknown`, which is written back as "unknown".
enum class CacheWarmOutcomeV1 { completed, failed, unknown };
OW_RL_DECLARE(CacheWarmOutcomeV1);
enum class CacheWarmingPauseReasonV1 {
  refresh_limit_reached, cache_miss, consecutive_warm_failures, permanent_warm_error, unknown
};
OW_RL_DECLARE(CacheWarmingPauseReasonV1);

enum class PluginHealthStateKnown { healthy, degraded, unhealthy };
using PluginHealthState = rl::Open<PluginHealthStateKnown>;
// Out of line, like make_interrogative_withdrawal_reason.
PluginHealthState make_plugin_health_state(PluginHealthStateKnown known);
OW_RL_DECLARE(PluginHealthState);
std::string_view plugin_health_state_as_str(const PluginHealthState& s);
struct PluginHealthStateWire {
  std::string text;
  friend bool operator==(const PluginHealthStateWire&, const PluginHealthStateWire&) = default;
};
PluginHealthStateWire to_wire(const PluginHealthState& s);
PluginHealthState from_wire(PluginHealthStateWire w);

enum class PluginLoadFailureStageKnown {
  discovery, verification, approval, manager_load, hook_validation, resource_publication, pass
};
using PluginLoadFailureStage = rl::Open<PluginLoadFailureStageKnown>;
OW_RL_DECLARE(PluginLoadFailureStage);
struct PluginLoadFailureStageWire {
  std::string text;
  friend bool operator==(const PluginLoadFailureStageWire&, const PluginLoadFailureStageWire&) = default;
};
PluginLoadFailureStageWire to_wire(const PluginLoadFailureStage& s);
PluginLoadFailureStage from_wire(PluginLoadFailureStageWire w);

// Declaration order is the canonical sort order of stored approvals.
enum class Capability { read_files, write_files, network, shell, model_access, session_state, emit_message, serve_http };
OW_RL_DECLARE(Capability);

struct CacheMissAlert {
  std::uint32_t occupancy_tokens = 0;
  friend bool operator==(const CacheMissAlert&, const CacheMissAlert&) = default;
};
OW_RL_DECLARE(CacheMissAlert);

struct ToolExposureReason {
  struct ModelChanged {
    friend bool operator==(const ModelChanged&, const ModelChanged&) = default;
  };
  struct FacetChanged {
    friend bool operator==(const FacetChanged&, const FacetChanged&) = default;
  };
  struct ReloadAffectedToolLoading {
    friend bool operator==(const ReloadAffectedToolLoading&, const ReloadAffectedToolLoading&) = default;
  };
  struct CompactionReset {
    friend bool operator==(const CompactionReset&, const CompactionReset&) = default;
  };
  struct EagerFallbackActivated {
    friend bool operator==(const EagerFallbackActivated&, const EagerFallbackActivated&) = default;
  };
  struct SessionEditFormatRelocked {
    std::string from;
    std::string to;
    friend bool operator==(const SessionEditFormatRelocked&, const SessionEditFormatRelocked&) = default;
  };
  std::variant<ModelChanged, FacetChanged, ReloadAffectedToolLoading, CompactionReset, EagerFallbackActivated,
               SessionEditFormatRelocked>
      v;
  friend bool operator==(const ToolExposureReason&, const ToolExposureReason&) = default;
};
OW_RL_DECLARE(ToolExposureReason);
// A removed active model has no reason of its own: clients see it as a reload.
ToolExposureReason tool_exposure_reason_from(const ExposurePlanDiscontinuityTrace& trace);

struct ToolChoice {
  struct Auto {
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Tool {
    std::string name;
    friend bool operator==(const Tool&, const Tool&) = default;
  };
  std::variant<Auto, None, Tool> v;
  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};
OW_RL_DECLARE(ToolChoice);

struct PermissionToolCallContext {
  std::string tool_use_id;
  std::string tool_name;
  rl::Json input;   // any JSON value, null included
  friend bool operator==(const PermissionToolCallContext&, const PermissionToolCallContext&) = default;
};
OW_RL_DECLARE(PermissionToolCallContext);

struct PermissionCandidateRuleFloorContext {
  std::string tool_name;
  std::optional<std::string> subject_kind;
  std::optional<std::string> subject;
  friend bool operator==(const PermissionCandidateRuleFloorContext&,
                         const PermissionCandidateRuleFloorContext&) = default;
};
OW_RL_DECLARE(PermissionCandidateRuleFloorContext);

struct PermissionCandidateRuleContext {
  std::string candidate_rule_raw;
  std::string candidate_rule_resolved_today;
  std::vector<PersistenceTarget> keep_targets;
  PersistenceTarget default_target = PersistenceTarget::session;
  PermissionCandidateRuleFloorContext floor_context;
  friend bool operator==(const PermissionCandidateRuleContext&, const PermissionCandidateRuleContext&) = default;
};
OW_RL_DECLARE(PermissionCandidateRuleContext);

struct PlanHandoffActionLabels {
  std::string implement_new_context;
  std::string implement_current_context;
  std::string cancel;
  std::string refuse;   // reads as "" when missing
  friend bool operator==(const PlanHandoffActionLabels&, const PlanHandoffActionLabels&) = default;
};
OW_RL_DECLARE(PlanHandoffActionLabels);

struct PlanHandoffContext {
  std::string plan_path;
  std::string display_path;
  std::string plan_text;
  std::string target_facet;
  std::string title;
  PlanHandoffActionLabels action_labels;
  friend bool operator==(const PlanHandoffContext&, const PlanHandoffContext&) = default;
};
OW_RL_DECLARE(PlanHandoffContext);

struct PluginHealthSnapshot {
  PluginNameV1 plugin_name;
  PluginHealthState state = make_plugin_health_state(PluginHealthStateKnown::healthy);
  std::uint64_t queue_depth = 0;   // a machine-size count on the wire ("uint")
  std::uint64_t dropped_count = 0;
  std::optional<std::uint64_t> last_call_duration_ms;
  std::optional<std::string> last_error;
  friend bool operator==(const PluginHealthSnapshot&, const PluginHealthSnapshot&) = default;
};
OW_RL_DECLARE(PluginHealthSnapshot);

struct ExtensionSignatureStatus {
  struct Signed {
    std::string identity;
    friend bool operator==(const Signed&, const Signed&) = default;
  };
  struct Unsigned {
    friend bool operator==(const Unsigned&, const Unsigned&) = default;
  };
  std::variant<Signed, Unsigned> v;
  friend bool operator==(const ExtensionSignatureStatus&, const ExtensionSignatureStatus&) = default;
};
OW_RL_DECLARE(ExtensionSignatureStatus);

struct ExtensionContext {
  std::string extension_name;
  std::vector<Capability> capabilities;   // manifest order, repeats kept
  std::string manifest_summary;
  std::optional<ExtensionSignatureStatus> signature;
  std::optional<PluginPackageDigestV1> plugin_package_digest;
  friend bool operator==(const ExtensionContext&, const ExtensionContext&) = default;
};
OW_RL_DECLARE(ExtensionContext);

}  // namespace ow::core
