// Field tables of the system reminder records, and the open reason's own reader and schema.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "base/record/api.hpp"
#include "base/record/schema.hpp"
#include "core/message/system_reminder.hpp"

namespace ow::core {

OW_RL_DEFINE(AgentsMdEntry,
  record<AgentsMdEntry>("AgentsMdEntry",
    doc("A discovered `AGENTS.md` file that should be re-attached after\n"
        "compaction so facet/project context remains live."),
    field<&AgentsMdEntry::path>("path"),
    field<&AgentsMdEntry::content>("content")))

using R = KnownSystemReminderReason;

OW_RL_DEFINE(KnownSystemReminderReason,
  tagged_union<&R::value>("KnownSystemReminderReason",
    alt<0>("session_start", "SessionStart",
      doc("The session has started."),
      unit),
    alt<1>("session_resumed", "SessionResumed",
      doc("The session has resumed."),
      unit),
    alt<2>("resumed_from_different_directory", "ResumedFromDifferentDirectory",
      doc("The session resumed from a directory outside its project root."),
      unit),
    alt<3>("post_compaction", "PostCompaction",
      doc("The conversation was reattached after compaction."),
      field<&R::PostCompaction::compaction_id>("compaction_id")),
    alt<4>("post_context_cleared", "PostContextCleared",
      doc("The conversation was reattached after its context was cleared."),
      unit),
    alt<5>("hook_additional_context", "HookAdditionalContext",
      doc("A hook added context to the prompt."),
      field<&R::HookAdditionalContext::hook_name>("hook_name")),
    alt<6>("skill_reference", "SkillReference",
      doc("A referenced skill was added to the prompt context."),
      field<&R::SkillReference::name>("name"),
      field<&R::SkillReference::prompt_id>("prompt_id", doc("Identifies the prompt that caused this reference to be added."))),
    alt<7>("skill_reference_index", "SkillReferenceIndex",
      doc("Compaction carried an index of previously activated skill names."),
      field<&R::SkillReferenceIndex::names>("names")),
    alt<8>("file_reference", "FileReference",
      doc("A referenced file was added to the prompt context."),
      field<&R::FileReference::path>("path"),
      field<&R::FileReference::kind>("kind"),
      field<&R::FileReference::prompt_id>("prompt_id", doc("Identifies the prompt that caused this reference to be added."))),
    alt<9>("subagent_reference", "SubagentReference",
      doc("A referenced subagent was added to the prompt context."),
      field<&R::SubagentReference::name>("name"),
      field<&R::SubagentReference::prompt_id>("prompt_id", doc("Identifies the prompt that caused this reference to be added."))),
    alt<10>("forced_tool_call", "ForcedToolCall",
      doc("A tool call must be made before the turn can continue."),
      field<&R::ForcedToolCall::tool_name>("tool_name")),
    alt<11>("context_pressure", "ContextPressure",
      doc("The context is approaching its configured limit."),
      unit),
    alt<12>("task_tracking_nudge", "TaskTrackingNudge",
      doc("The model needs a reminder to keep task tracking current."),
      unit),
    alt<13>("conversation_update_nudge", "ConversationUpdateNudge",
      unit),
    alt<14>("todo_status_nudge", "TodoStatusNudge",
      doc("The model needs a reminder to report the current todo status."),
      unit),
    alt<15>("todo_storage_rewound", "TodoStorageRewound",
      doc("Todo storage changed while rewinding history; the model should refresh its IDs."),
      unit),
    alt<16>("goal_reminder", "GoalReminder",
      doc("The saved goal needs continuation."),
      unit),
    alt<17>("plan_mode_reinforcement", "PlanModeReinforcement",
      doc("The active facet is plan mode."),
      unit),
    alt<18>("plan_review_required", "PlanReviewRequired",
      doc("A plan review is required before execution can continue."),
      unit),
    alt<19>("plan_verification", "PlanVerification",
      doc("The plan should be verified before the turn continues."),
      unit),
    alt<20>("cwd_changed", "CwdChanged",
      doc("The working directory changed."),
      unit),
    alt<21>("working_directory_deleted", "WorkingDirectoryDeleted",
      doc("The current working directory no longer exists."),
      unit),
    alt<22>("mcp_server_disabled", "McpServerDisabled",
      doc("An MCP server was disabled mid-session."),
      field<&R::McpServerDisabled::server_name>("server_name")),
    alt<23>("mcp_server_enabled", "McpServerEnabled",
      doc("An MCP server was re-enabled mid-session."),
      field<&R::McpServerEnabled::server_name>("server_name")),
    alt<24>("mcp_server_reconnected", "McpServerReconnected",
      doc("An MCP server automatically reconnected after a transient outage."),
      field<&R::McpServerReconnected::server_name>("server_name")),
    alt<25>("mcp_server_catalog_shrank", "McpServerCatalogShrank",
      doc("A connected MCP server no longer offers the listed tools."),
      field<&R::McpServerCatalogShrank::server_name>("server_name")),
    alt<26>("permission_rule_message", "PermissionRuleMessage",
      doc("A permission rule with a message resolved a tool call."),
      field<&R::PermissionRuleMessage::tool_name>("tool_name")),
    alt<27>("empty_response_nudge", "EmptyResponseNudge",
      doc("A legacy empty-response nudge retained for old session logs."),
      unit),
    alt<28>("notification_drain", "NotificationDrain",
      doc("Queued notifications were auto-drained into the session history."),
      unit),
    alt<29>("plan_reentry_todo_cleanup", "PlanReentryTodoCleanup",
      doc("The user returned to plan mode after working in another facet."),
      unit),
    alt<30>("reasoning_loop_detected", "ReasoningLoopDetected",
      doc("The provider stream was stuck in a reasoning-only loop."),
      field<&R::ReasoningLoopDetected::consecutive_blocks>("consecutive_blocks"),
      field<&R::ReasoningLoopDetected::opaque_blocks>("opaque_blocks", default_on_read)),
    alt<31>("reasoning_loop_turn_escalation", "ReasoningLoopTurnEscalation",
      doc("Extended reasoning stalled repeatedly within one turn."),
      field<&R::ReasoningLoopTurnEscalation::turn_detections>("turn_detections", default_on_read)),
    alt<32>("loop_streak_crop", "LoopStreakCrop",
      doc("Repeated assistant attempts were omitted from a provider request."),
      unit),
    alt<33>("output_loop_mild", "OutputLoopMild",
      doc("First repeated-output recovery request."),
      unit),
    alt<34>("output_loop_strong", "OutputLoopStrong",
      doc("Final repeated-output recovery request."),
      unit),
    alt<35>("tool_markup_bounce", "ToolMarkupBounce",
      doc("Tool-call markup in plain text was rejected."),
      unit),
    alt<36>("lsp_server_missing", "LspServerMissing",
      doc("A language server binary was not installed for the accessed file type.\n`command` is the canonical primary command; legacy records may still\nhold a decorated string, which is accepted but display-inert."),
      field<&R::LspServerMissing::server_id>("server_id"),
      field<&R::LspServerMissing::command>("command"),
      field<&R::LspServerMissing::aliases>("aliases", default_on_read),
      field<&R::LspServerMissing::file_type>("file_type")),
    alt<37>("model_group_degraded", "ModelGroupDegraded",
      doc("An authored model group has unavailable candidates and a degraded route."),
      unit),
    alt<38>("facet_switch_declined", "FacetSwitchDeclined",
      doc("The active facet declared tool names absent from the live registry.\nThe requested facet switch was declined before compaction could run."),
      field<&R::FacetSwitchDeclined::target_facet>("target_facet")),
    alt<39>("unresolved_facet_tool", "UnresolvedFacetTool",
      doc("The active facet declared tool names absent from the live tool registry."),
      unit),
    alt<40>("repeated_identical_tool_calls", "RepeatedIdenticalToolCalls",
      doc("The model repeatedly issued the identical tool call across batches."),
      field<&R::RepeatedIdenticalToolCalls::consecutive_calls>("consecutive_calls")),
    alt<41>("consecutive_tool_failures", "ConsecutiveToolFailures",
      doc("A tool failed in consecutive provider batches."),
      field<&R::ConsecutiveToolFailures::tool_name>("tool_name"),
      field<&R::ConsecutiveToolFailures::consecutive_failures>("consecutive_failures")),
    alt<42>("active_plan_updated", "ActivePlanUpdated",
      doc("The active plan file was updated and its current contents follow."),
      field<&R::ActivePlanUpdated::path>("path")),
    alt<43>("compaction_escalation", "CompactionEscalation",
      doc("Repeated automatic threshold compactions failed."),
      unit),
    alt<44>("agents_md_chain", "AgentsMdChain",
      doc("The ordered project instruction-file chain was delivered through history\n(pointer era; retained for old session logs)."),
      field<&R::AgentsMdChain::paths>("paths")),
    alt<45>("agents_md_discovery", "AgentsMdDiscovery",
      doc("A discovered project instruction file needs to be read by the model\n(pointer era; retained for old session logs)."),
      field<&R::AgentsMdDiscovery::path>("path")),
    alt<46>("agents_md_chain_injected", "AgentsMdChainInjected",
      doc("The ordered project instruction-file chain was injected into history\nwith each file's rendered body."),
      field<&R::AgentsMdChainInjected::files>("files")),
    alt<47>("agents_md_discovery_injected", "AgentsMdDiscoveryInjected",
      doc("A discovered project instruction file was injected into history with\nits rendered body."),
      field<&R::AgentsMdDiscoveryInjected::file>("file")),
    alt<48>("agents_md_reattach_paths", "AgentsMdReattachPaths",
      doc("Post-boundary path-list tail for files whose bodies were not\nre-injected."),
      field<&R::AgentsMdReattachPaths::paths>("paths"))
))

namespace {

constexpr std::string_view kKnownTags[] = {
"session_start",
"session_resumed",
"resumed_from_different_directory",
"post_compaction",
"post_context_cleared",
"hook_additional_context",
"skill_reference",
"skill_reference_index",
"file_reference",
"subagent_reference",
"forced_tool_call",
"context_pressure",
"task_tracking_nudge",
"conversation_update_nudge",
"todo_status_nudge",
"todo_storage_rewound",
"goal_reminder",
"plan_mode_reinforcement",
"plan_review_required",
"plan_verification",
"cwd_changed",
"working_directory_deleted",
"mcp_server_disabled",
"mcp_server_enabled",
"mcp_server_reconnected",
"mcp_server_catalog_shrank",
"permission_rule_message",
"empty_response_nudge",
"notification_drain",
"plan_reentry_todo_cleanup",
"reasoning_loop_detected",
"reasoning_loop_turn_escalation",
"loop_streak_crop",
"output_loop_mild",
"output_loop_strong",
"tool_markup_bounce",
"lsp_server_missing",
"model_group_degraded",
"facet_switch_declined",
"unresolved_facet_tool",
"repeated_identical_tool_calls",
"consecutive_tool_failures",
"active_plan_updated",
"compaction_escalation",
"agents_md_chain",
"agents_md_discovery",
"agents_md_chain_injected",
"agents_md_discovery_injected",
"agents_md_reattach_paths"
};

constexpr std::string_view kUnknownTagDoc = "Known values are documented; additional values are forward-compatible.";
constexpr std::string_view kReasonDoc = "The daemon-owned reason for a system reminder.";

class SystemReminderReasonOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }

  void write(const void* v, rl::Serializer& s) const override {
    const auto& r = *static_cast<const SystemReminderReason*>(v);
    if (const auto* k = r.known()) return rl::ops_of<KnownSystemReminderReason>().write(k, s);
    // An unknown reason is a one-entry map, not a named record.
    s.begin_map(1);
    s.str("type");
    s.str(r.unknown_reason()->tag);
    s.end_map();
  }

  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    if (n.kind() != rl::NodeKind::object) rl::fail("system reminder reason must be an object", n);
    // The reason is taken whole as a JSON value first: of repeated members the last counts.
    std::optional<rl::JsonNode> tag;
    for (std::size_t i = 0; i < n.size(); ++i)
      if (n.key(i) == "type") tag = n.value(i);
    if (!tag || tag->kind() != rl::NodeKind::string) rl::fail("system reminder reason type must be a string", n);
    auto& out = *static_cast<SystemReminderReason*>(v);
    if (!is_known_system_reminder_reason_tag(tag->as_string())) {
      out = SystemReminderReason::unknown(std::string(tag->as_string()));
      return;
    }
    rl::JsonTree value = rl::tree_from_dom(rl::dom_from_node(n));
    auto known = rl::try_from_node<KnownSystemReminderReason>(value.root());
    if (!known) rl::fail(std::move(known.error().message), n);
    out = std::move(*known);
  }

  std::string_view schema_name() const override { return "SystemReminderReason"; }

  boost::json::value schema(rl::SchemaGen& g) const override {
    namespace json = boost::json;
    const auto& known = rl::ops_of<KnownSystemReminderReason>();
    json::object type_prop{{"type", "string"}, {"description", kUnknownTagDoc}};
    if (g.openapi()) {
      // The known reasons have no component of their own in the API document.
      json::object open{{"type", "object"},
                        {"description", kReasonDoc},
                        {"required", json::array{"type"}},
                        {"properties", json::object{{"type", std::move(type_prop)}}}};
      return json::object{{"oneOf", json::array{known.schema(g), std::move(open)}}};
    }
    json::object open{{"type", "object"},
                      {"properties", json::object{{"type", std::move(type_prop)}}},
                      {"required", json::array{"type"}},
                      {"additionalProperties", true}};
    // anyOf: a known reason also fits the open form, and oneOf would refuse every one of them.
    return json::object{{"description", kReasonDoc},
                        {"anyOf", json::array{g.ref_or_inline(known), std::move(open)}}};
  }
};

}  // namespace

bool is_known_system_reminder_reason_tag(std::string_view tag) {
  for (auto t : kKnownTags)
    if (t == tag) return true;
  return false;
}

std::string_view KnownSystemReminderReason::tag() const { return kKnownTags[value.index()]; }

const rl::TypeOps& ow_rl_ops(rl::tag_t<SystemReminderReason>) {
  static const SystemReminderReasonOps ops;
  return ops;
}

OW_RL_DEFINE(SystemReminder,
  record<SystemReminder>("SystemReminder",
    doc("Daemon-owned reminder context that is provider-visible but hidden from the\n"
        "TUI unless the operator opts in."),
    field<&SystemReminder::slug>("slug"),
    field<&SystemReminder::display_name>("display_name"),
    field<&SystemReminder::body>("body"),
    field<&SystemReminder::reason>("reason"),
    field<&SystemReminder::emitted_at>("emitted_at")))

}  // namespace ow::core
