// Field tables of the value types that events carry.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "base/record/schema.hpp"
#include "core/event/event_types.hpp"
#include "core/sync/text_codec.hpp"

namespace ow::core {
namespace {

namespace json = boost::json;

// A string enumeration whose last value takes every string it does not know.
template <class E, const auto& Names>
std::string catch_all_text(const void* v) {
  return std::string(Names[static_cast<std::size_t>(*static_cast<const E*>(v))]);
}
template <class E, const auto& Names>
std::optional<std::string> catch_all_parse(void* v, std::string_view text) {
  constexpr std::size_t n = std::size(Names);
  auto& out = *static_cast<E*>(v);
  out = static_cast<E>(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (Names[i] == text) out = static_cast<E>(i);
  return std::nullopt;
}

json::array string_array(std::initializer_list<std::string_view> values) {
  json::array a;
  for (auto v : values) a.emplace_back(json::string(v));
  return a;
}

constexpr std::string_view kCacheWarmOutcomeNames[] = {"completed", "failed", "unknown"};
constexpr std::string_view kCacheWarmOutcomeDoc =
    "Outcome of one background prompt-cache refresh attempt. The refresh\n"
    "either reached a terminal provider response (`completed`, regardless of\n"
    "how many cached tokens it reported) or it failed before that (`failed`).\n"
    "Older clients may meet unknown values here as the categorization grows;\n"
    "`unknown` keeps them decoding forward-compatible sessions.";

json::value cache_warm_outcome_schema(rl::SchemaGen& g) {
  json::array values = string_array({"completed", "failed", "unknown"});
  if (g.openapi())
    return json::object{{"type", "string"}, {"description", kCacheWarmOutcomeDoc}, {"enum", std::move(values)}};
  return json::object{{"type", "string"}, {"enum", std::move(values)}, {"description", kCacheWarmOutcomeDoc}};
}

constexpr std::string_view kPauseReasonNames[] = {"refresh_limit_reached", "cache_miss", "consecutive_warm_failures",
                                                  "permanent_warm_error", "unknown"};
constexpr std::string_view kPauseReasonDoc = "Why one conversation stopped background cache warming.";

json::value pause_reason_schema(rl::SchemaGen& g) {
  if (g.openapi())
    return json::object{{"type", "string"},
                        {"description", kPauseReasonDoc},
                        {"enum", string_array({"refresh_limit_reached", "cache_miss", "consecutive_warm_failures",
                                               "permanent_warm_error", "unknown"})}};
  return json::object{
      {"oneOf",
       json::array{
           json::object{{"type", "string"}, {"enum", string_array({"refresh_limit_reached", "cache_miss", "unknown"})}},
           json::object{{"type", "string"},
                        {"const", "consecutive_warm_failures"},
                        {"description",
                         "Repeated warm attempts failed one after another, so Ostrawind stopped\n"
                         "warming this conversation until the next ordinary request succeeds."}},
           json::object{{"type", "string"},
                        {"const", "permanent_warm_error"},
                        {"description",
                         "A warm attempt failed in a way retrying cannot fix, so Ostrawind\n"
                         "stopped warming this conversation until the next ordinary request\n"
                         "succeeds."}},
       }},
      {"description", kPauseReasonDoc}};
}

}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<CacheWarmOutcomeV1>) {
  static const TextCodecOps ops({"CacheWarmOutcomeV1", &catch_all_text<CacheWarmOutcomeV1, kCacheWarmOutcomeNames>,
                                 &catch_all_parse<CacheWarmOutcomeV1, kCacheWarmOutcomeNames>,
                                 &cache_warm_outcome_schema});
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<CacheWarmingPauseReasonV1>) {
  static const TextCodecOps ops({"CacheWarmingPauseReasonV1", &catch_all_text<CacheWarmingPauseReasonV1, kPauseReasonNames>,
                                 &catch_all_parse<CacheWarmingPauseReasonV1, kPauseReasonNames>, &pause_reason_schema});
  return ops;
}

OW_RL_DEFINE(CancellationReason,
  string_enum<CancellationReason>("CancellationReason",
    value(CancellationReason::user_cancelled, "user_cancelled"),
    value(CancellationReason::shutdown, "shutdown"),
    value(CancellationReason::hook_blocked, "hook_blocked")))

OW_RL_DEFINE(GoalControlKind,
  open_enum<GoalControlKindKnown>("GoalControlKind",
    doc("Which kind of queued goal-control intent a `GoalControlFailed` event describes."),
    value(GoalControlKindKnown::resume, "resume"),
    value(GoalControlKindKnown::clear, "clear")))

OW_RL_DEFINE(TitleChangeSource,
  string_enum<TitleChangeSource>("TitleChangeSource",
    doc("How a session title change originated. Clients use this to surface\n"
        "automatic inferences with a one-time hint, while operator `/title`\n"
        "changes are already confirmed by the client that issued them."),
    value(TitleChangeSource::operator_, "operator", doc("The operator set or cleared the title via `/title`.")),
    value(TitleChangeSource::inferred, "inferred", doc("The daemon inferred the title automatically.")),
    value(TitleChangeSource::fallback, "fallback",
          doc("The daemon generated a fallback title without provider inference\n"
              "(e.g. after the circuit breaker opened)."))))

OW_RL_DEFINE(InterrogativeType,
  string_enum<InterrogativeType>("InterrogativeType",
    value(InterrogativeType::permission, "permission"),
    value(InterrogativeType::confirmation, "confirmation"),
    value(InterrogativeType::clarification, "clarification"),
    value(InterrogativeType::capability, "capability"),
    value(InterrogativeType::plan_handoff, "plan_handoff"),
    value(InterrogativeType::goal_proposal, "goal_proposal")))

OW_RL_DEFINE(InterrogativeWithdrawalReason,
  open_enum<InterrogativeWithdrawalReasonKnown>("InterrogativeWithdrawalReason",
    doc("Why a pending interrogative was withdrawn by the daemon."),
    value(InterrogativeWithdrawalReasonKnown::permission_monitor_changed, "permission_monitor_changed")))

OW_RL_DEFINE(HookOutcome,
  string_enum<HookOutcome>("HookOutcome",
    value(HookOutcome::allowed, "allowed"),
    value(HookOutcome::blocked, "blocked"),
    value(HookOutcome::suppressed, "suppressed"),
    value(HookOutcome::error, "error")))

OW_RL_DEFINE(CompactionReason,
  string_enum<CompactionReason>("CompactionReason",
    value(CompactionReason::threshold, "threshold"),
    value(CompactionReason::manual, "manual"),
    value(CompactionReason::capacity_rejection, "capacity_rejection",
          doc("Recovery triggered by a provider context-capacity rejection.")),
    value(CompactionReason::agent_requested, "agent_requested",
          doc("Compaction requested by the model through the `compact_context` tool.")),
    value(CompactionReason::model_switch, "model_switch",
          doc("One-shot compaction required after switching to a smaller model window."))))

OW_RL_DEFINE(McpTransportKind,
  string_enum<McpTransportKind>("McpTransportKind",
    doc("Transport mechanism for an MCP server connection. Distinct from\n"
        "`TransportKind` in `error`, which classifies provider HTTP error modes."),
    value(McpTransportKind::stdio, "stdio"),
    value(McpTransportKind::http, "http")))

OW_RL_DEFINE(PluginHealthState,
  open_enum<PluginHealthStateKnown>("PluginHealthState",
    doc("Health classification of a plugin's hook lane."),
    value(PluginHealthStateKnown::healthy, "healthy"),
    value(PluginHealthStateKnown::degraded, "degraded"),
    value(PluginHealthStateKnown::unhealthy, "unhealthy")))

OW_RL_DEFINE(PluginLoadFailureStage,
  open_enum<PluginLoadFailureStageKnown>("PluginLoadFailureStage",
    doc("The publication-gate stage at which a plugin load failed."),
    value(PluginLoadFailureStageKnown::discovery, "discovery"),
    value(PluginLoadFailureStageKnown::verification, "verification"),
    value(PluginLoadFailureStageKnown::approval, "approval"),
    value(PluginLoadFailureStageKnown::manager_load, "manager_load"),
    value(PluginLoadFailureStageKnown::hook_validation, "hook_validation"),
    value(PluginLoadFailureStageKnown::resource_publication, "resource_publication"),
    value(PluginLoadFailureStageKnown::pass, "pass")))

OW_RL_DEFINE(Capability,
  string_enum<Capability>("Capability",
    doc("Capability declared by an extension manifest. Surfaces in\n"
        "`ExtensionContext.capabilities` to drive the Capability interrogative\n"
        "flow; the runtime semantics live in Layer 6.\n"
        "\n"
        "Values are totally ordered by declaration order, giving the approval-record\n"
        "canonicaliser a stable sort key that does not depend on debug formatting;\n"
        "that order is the canonical order of `approved_capabilities` on disk."),
    value(Capability::read_files, "read_files"),
    value(Capability::write_files, "write_files"),
    value(Capability::network, "network"),
    value(Capability::shell, "shell"),
    value(Capability::model_access, "model_access"),
    value(Capability::session_state, "session_state"),
    value(Capability::emit_message, "emit_message"),
    value(Capability::serve_http, "serve_http")))

OW_RL_DEFINE(CacheMissAlert,
  record<CacheMissAlert>("CacheMissAlert",
    doc("Fired when a provider turn completes with a complete prompt-cache miss\n"
        "(zero cached tokens) on a large context. Carries the occupancy token\n"
        "count for display."),
    field<&CacheMissAlert::occupancy_tokens>("occupancy_tokens",
      doc("Total token occupancy that was fully reprocessed because the prompt\n"
          "cache served zero cached tokens."))))

OW_RL_DEFINE(ToolExposureReason,
  tagged_union<&ToolExposureReason::v>("ToolExposureReason",
    alt<0>("model_changed", "ModelChanged", unit),
    alt<1>("facet_changed", "FacetChanged", unit),
    alt<2>("reload_affected_tool_loading", "ReloadAffectedToolLoading", unit),
    alt<3>("compaction_reset", "CompactionReset", unit),
    alt<4>("eager_fallback_activated", "EagerFallbackActivated", unit),
    alt<5>("session_edit_format_relocked", "SessionEditFormatRelocked",
      doc("Emitted after compaction clears the session's edit-format lock and the\n"
          "next turn re-locks to a different format. `from` and `to` are the\n"
          "pre- and post-compaction edit-format strings (e.g. `\"search_replace\"`\n"
          "and `\"hashline\"`)."),
      field<&ToolExposureReason::SessionEditFormatRelocked::from>("from"),
      field<&ToolExposureReason::SessionEditFormatRelocked::to>("to"))))

OW_RL_DEFINE(ToolChoice,
  tagged_union<&ToolChoice::v>("ToolChoice",
    alt<0>("auto", "Auto", unit),
    alt<1>("none", "None", unit),
    alt<2>("tool", "Tool", field<&ToolChoice::Tool::name>("name"))))

OW_RL_DEFINE(PermissionToolCallContext,
  record<PermissionToolCallContext>("PermissionToolCallContext",
    field<&PermissionToolCallContext::tool_use_id>("tool_use_id"),
    field<&PermissionToolCallContext::tool_name>("tool_name"),
    field<&PermissionToolCallContext::input>("input")))

OW_RL_DEFINE(PermissionCandidateRuleFloorContext,
  record<PermissionCandidateRuleFloorContext>("PermissionCandidateRuleFloorContext",
    field<&PermissionCandidateRuleFloorContext::tool_name>("tool_name"),
    // Optional with a default: may also be left off the end of the array form.
    field<&PermissionCandidateRuleFloorContext::subject_kind>("subject_kind", skip_if_json_null),
    field<&PermissionCandidateRuleFloorContext::subject>("subject", skip_if_json_null)))

OW_RL_DEFINE(PermissionCandidateRuleContext,
  record<PermissionCandidateRuleContext>("PermissionCandidateRuleContext",
    field<&PermissionCandidateRuleContext::candidate_rule_raw>("candidate_rule_raw"),
    field<&PermissionCandidateRuleContext::candidate_rule_resolved_today>("candidate_rule_resolved_today"),
    field<&PermissionCandidateRuleContext::keep_targets>("keep_targets"),
    field<&PermissionCandidateRuleContext::default_target>("default_target"),
    field<&PermissionCandidateRuleContext::floor_context>("floor_context")))

OW_RL_DEFINE(PlanHandoffActionLabels,
  record<PlanHandoffActionLabels>("PlanHandoffActionLabels",
    field<&PlanHandoffActionLabels::implement_new_context>("implement_new_context"),
    field<&PlanHandoffActionLabels::implement_current_context>("implement_current_context"),
    field<&PlanHandoffActionLabels::cancel>("cancel"),
    field<&PlanHandoffActionLabels::refuse>("refuse", default_on_read)))

OW_RL_DEFINE(PlanHandoffContext,
  record<PlanHandoffContext>("PlanHandoffContext",
    doc("Structured payload attached to a `PlanHandoff` interrogative. The\n"
        "presentation strings are carried on the event so non-TUI clients can render\n"
        "the same review surface without reconstructing daemon-local state."),
    field<&PlanHandoffContext::plan_path>("plan_path"),
    field<&PlanHandoffContext::display_path>("display_path"),
    field<&PlanHandoffContext::plan_text>("plan_text"),
    field<&PlanHandoffContext::target_facet>("target_facet"),
    field<&PlanHandoffContext::title>("title"),
    field<&PlanHandoffContext::action_labels>("action_labels")))

OW_RL_DEFINE(PluginHealthSnapshot,
  record<PluginHealthSnapshot>("PluginHealthSnapshot",
    doc("Externally observable health of one plugin's hook lane, carried by\n"
        "`PluginHealthChanged` events. Queued, dropped, and call-outcome fields\n"
        "describe the lane since its last lifecycle reset. Absent optional fields\n"
        "are omitted from the wire."),
    field<&PluginHealthSnapshot::plugin_name>("plugin_name", doc("The plugin whose lane this snapshot describes.")),
    field<&PluginHealthSnapshot::state>("state", doc("Current health classification of the lane.")),
    field<&PluginHealthSnapshot::queue_depth>("queue_depth", with(&rl::usize_ops),
      doc("Fire-and-forget invocations currently queued for the plugin.")),
    field<&PluginHealthSnapshot::dropped_count>("dropped_count",
      doc("Fire-and-forget invocations dropped at capacity since the last\nlifecycle reset.")),
    field<&PluginHealthSnapshot::last_call_duration_ms>("last_call_duration_ms",
      doc("Wall-clock duration of the most recent completed call, in\nmilliseconds.")),
    field<&PluginHealthSnapshot::last_error>("last_error",
      doc("Sanitized, bounded error text for the most recent runtime failure.\n"
          "A later success or lifecycle reset clears it."))))

OW_RL_DEFINE(ExtensionSignatureStatus,
  tagged_union<&ExtensionSignatureStatus::v>("ExtensionSignatureStatus", tag("status"),
    doc("Signature status of a plugin package on a capability interrogative."),
    alt<0>("signed", "Signed", field<&ExtensionSignatureStatus::Signed::identity>("identity")),
    alt<1>("unsigned", "Unsigned", unit)))

OW_RL_DEFINE(ExtensionContext,
  record<ExtensionContext>("ExtensionContext",
    doc("Extension-level context attached to an `Interrogative` event when the\n"
        "interrogative is raised by an extension load. `extension_name` and\n"
        "`manifest_summary` are presentation strings; `capabilities` is the\n"
        "declared capability list from the extension manifest."),
    field<&ExtensionContext::extension_name>("extension_name"),
    field<&ExtensionContext::capabilities>("capabilities"),
    field<&ExtensionContext::manifest_summary>("manifest_summary"),
    // No default in the array form: it must be given there, as null when absent.
    field<&ExtensionContext::signature>("signature",
      doc("Signature status of the plugin package raising the interrogative.\n"
          "`signed` carries the verified signer identity; `unsigned` marks a\n"
          "package accepted under unsigned-local trust. Older daemons omit it.")),
    field<&ExtensionContext::plugin_package_digest>("plugin_package_digest", skip_if_json_null,
      doc("Verified framed package digest for plugin approval prompts. Ordinary\n"
          "extensions and older daemons omit this field."))))

}  // namespace ow::core
