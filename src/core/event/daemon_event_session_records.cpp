// The kinds of DaemonEvent about the session around the turns: reloads, goals, jobs, rewinds,
// state and catalog changes, facet, model and monitor switches, compaction, notifications,
// reminders, tool exposure, services, plugins, hooks, MCP servers and sub-agents.
#include <vector>

#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/event/daemon_event.hpp"
#include "core/event/daemon_event_kind_tables.hpp"

namespace ow::core {

namespace {
using E = DaemonEvent;
}  // namespace

std::vector<rl::dsl::AltDecl> detail::session_event_kinds() {
  using namespace rl::dsl;
  return {
    alt<0>("plugin_event", "PluginEvent",
      doc("Revisioned output published by an approved plugin for a consumer-owned surface."),
      field<&E::PluginEvent::plugin_event>("plugin_event")),
    alt<12>("reload_queued", "ReloadQueued", unit,
      doc("A reload was accepted and will run once the current turn releases its slot.")),
    alt<13>("goal_resume_queued", "GoalResumeQueued",
      doc("A goal resume was accepted while a turn was in flight and will be\n"
          "applied at the turn's next safe point (OW-1374)."),
      field<&E::GoalResumeQueued::goal_id>("goal_id", doc("The goal the pending resume applies to.")),
      field<&E::GoalResumeQueued::lifecycle>("lifecycle",
        doc("The goal's lifecycle at admission time (before the resume\napplies)."))),
    alt<14>("goal_clear_queued", "GoalClearQueued",
      doc("A goal clear was accepted while a turn was in flight and will be\n"
          "applied at the turn's next safe point or by the slot-release\n"
          "backstop."),
      field<&E::GoalClearQueued::goal_id>("goal_id", doc("The goal the pending clear applies to."))),
    alt<15>("goal_control_failed", "GoalControlFailed",
      doc("A queued goal-control intent (resume or clear) failed to apply. The\n"
          "error is a bounded, sanitized human-readable summary, never raw\n"
          "internal debug text, so every attached client can surface what went\n"
          "wrong without leaking provider or machinery detail."),
      field<&E::GoalControlFailed::kind>("kind", doc("Which kind of queued intent failed.")),
      field<&E::GoalControlFailed::goal_id>("goal_id", doc("The goal the failed intent targeted.")),
      field<&E::GoalControlFailed::error>("error", doc("Bounded, sanitized human-readable failure summary."))),
    alt<16>("reload_completed", "ReloadCompleted",
      doc("A queued reload completed. The response contains the committed subsystem changes."),
      field<&E::ReloadCompleted::response>("response")),
    alt<24>("job_promoted", "JobPromoted",
      field<&E::JobPromoted::job_id>("job_id"),
      OW_HANDLE(JobPromoted)),
    alt<25>("job_completed", "JobCompleted",
      field<&E::JobCompleted::job_id>("job_id"),
      field<&E::JobCompleted::exit_code>("exit_code"),
      OW_HANDLE(JobCompleted)),
    alt<26>("job_expiring", "JobExpiring",
      field<&E::JobExpiring::job_id>("job_id"),
      OW_HANDLE(JobExpiring)),
    alt<27>("job_cancelled", "JobCancelled",
      field<&E::JobCancelled::job_id>("job_id"),
      OW_HANDLE(JobCancelled)),
    alt<28>("job_updated", "JobUpdated",
      field<&E::JobUpdated::job_id>("job_id"),
      OW_HANDLE(JobUpdated)),
    alt<29>("session_rewound", "SessionRewound",
      field<&E::SessionRewound::rewound_to_index>("rewound_to_index", with(&rl::usize_ops)),
      field<&E::SessionRewound::rewound_to_prompt_id>("rewound_to_prompt_id", OW_OPT),
      OW_HANDLE(SessionRewound),
      field<&E::SessionRewound::reask_submitted_call_id>("reask_submitted_call_id", OW_OPT,
        doc("OW-2047: present only when the rewind committed a re-ask whose\n"
            "directive was successfully ENQUEUED (live wording: submitted \xE2\x80\x94\n"
            "the durable disclosure rides the drain transaction and drives the\n"
            "committed projection). Absent for ordinary rewinds and for\n"
            "payloads emitted before this field existed (backward read)."))),
    alt<30>("session_state_changed", "SessionStateChanged",
      doc("Snapshot invalidation for fields returned by `GET /state`.\n"
          "\n"
          "The payload is an invalidation signal only. Clients that care about\n"
          "affected domains should fetch `GET /state`; the full todo/flag/env\n"
          "state is intentionally not duplicated in SSE."),
      field<&E::SessionStateChanged::domains>("domains"),
      field<&E::SessionStateChanged::source_subagent_handle>("source_subagent_handle", OW_OPT)),
    alt<31>("daemon_catalog_changed", "DaemonCatalogChanged",
      doc("Emitted after the immutable daemon capability catalog changes.\n"
          "\n"
          "This is a live invalidation signal. It is not a transcript message and\n"
          "clients fetch the new catalog from `/daemon-state`."),
      field<&E::DaemonCatalogChanged::daemon_epoch>("daemon_epoch"),
      field<&E::DaemonCatalogChanged::catalog_revision>("catalog_revision"),
      field<&E::DaemonCatalogChanged::domains>("domains")),
    alt<32>("session_title_changed", "SessionTitleChanged",
      doc("Emitted when the operator-visible session title changes. `source`\n"
          "distinguishes an automatic inference from an operator `/title` change\n"
          "so clients can surface the former with a one-time hint."),
      field<&E::SessionTitleChanged::title>("title"),
      field<&E::SessionTitleChanged::source>("source"),
      field<&E::SessionTitleChanged::title_applied>("title_applied", OW_OPT,
        doc("Whether the effective title is operator-set or inferred rather than the "
            "source-control-derived default.\nLegacy emitters omit this field.")),
      OW_HANDLE(SessionTitleChanged)),
    alt<33>("facet_switch", "FacetSwitch",
      field<&E::FacetSwitch::from_facet>("from_facet"),
      field<&E::FacetSwitch::to_facet>("to_facet"),
      OW_HANDLE(FacetSwitch)),
    alt<34>("context_cleared", "ContextCleared",
      field<&E::ContextCleared::facet>("facet"),
      field<&E::ContextCleared::plan_path>("plan_path", OW_OPT),
      OW_HANDLE(ContextCleared)),
    alt<35>("model_switch", "ModelSwitch",
      doc("Emitted on successful runtime model swap via `POST /model`.\n"
          "Surfaces the new active model to clients without exposing the\n"
          "underlying `ModelConfig`."),
      field<&E::ModelSwitch::from_model>("from_model"),
      field<&E::ModelSwitch::from_reasoning_effort>("from_reasoning_effort", OW_OPT),
      field<&E::ModelSwitch::to_model>("to_model"),
      field<&E::ModelSwitch::to_reasoning_effort>("to_reasoning_effort", OW_OPT),
      OW_HANDLE(ModelSwitch),
      field<&E::ModelSwitch::from_selection>("from_selection", OW_OPT,
        doc("Qualified selection snapshot for the model before this switch.\n"
            "Carries effective options so the TUI can render flags in the card.\n"
            "Absent on old senders; old clients ignore it.")),
      field<&E::ModelSwitch::to_selection>("to_selection", OW_OPT,
        doc("Qualified selection snapshot for the model after this switch.")),
      field<&E::ModelSwitch::recommend_autonomous_mode>("recommend_autonomous_mode", default_on_read,
        doc("When `true`, the TUI flashes a recommendation to use autonomous\n"
            "permissions mode with this model. Absent on old senders (defaults\n"
            "to `false`); old clients ignore it."))),
    alt<36>("model_options_changed", "ModelOptionsChanged",
      doc("Emitted when the complete active model request-option selection changes."),
      field<&E::ModelOptionsChanged::action>("action"),
      field<&E::ModelOptionsChanged::selection>("selection"),
      OW_HANDLE(ModelOptionsChanged)),
    alt<37>("permission_monitor_switch", "PermissionMonitorSwitch",
      doc("Emitted when the active runtime permission monitor changes after\n"
          "startup, such as via `POST /permission-monitor` or reload."),
      field<&E::PermissionMonitorSwitch::from_monitor>("from_monitor"),
      field<&E::PermissionMonitorSwitch::to_monitor>("to_monitor"),
      OW_HANDLE(PermissionMonitorSwitch)),
    alt<40>("hook_fired", "HookFired",
      field<&E::HookFired::event_type>("event_type"),
      field<&E::HookFired::hook_name>("hook_name"),
      field<&E::HookFired::outcome>("outcome"),
      field<&E::HookFired::additional_context>("additional_context", OW_OPT,
        doc("Hook-provided context or reason text for live display. Carries\n"
            "`additional_context` from allow outcomes and the effective\n"
            "context/reason text (including stdout fallback where applicable)\n"
            "from block/deny/cancel outcomes; absent when the hook output has\n"
            "no user-visible text.")),
      field<&E::HookFired::pre_model_block>("pre_model_block", OW_OPT),
      OW_HANDLE(HookFired)),
    alt<41>("context_loaded", "ContextLoaded",
      field<&E::ContextLoaded::path>("path"),
      field<&E::ContextLoaded::hash>("hash"),
      OW_HANDLE(ContextLoaded)),
    alt<42>("compaction_started", "CompactionStarted",
      field<&E::CompactionStarted::compaction_id>("compaction_id"),
      field<&E::CompactionStarted::reason>("reason"),
      OW_HANDLE(CompactionStarted),
      field<&E::CompactionStarted::provider_fired>("provider_fired", OW_OPT),
      field<&E::CompactionStarted::estimate_fired>("estimate_fired", OW_OPT)),
    alt<43>("compaction_complete", "CompactionComplete",
      field<&E::CompactionComplete::compaction_id>("compaction_id"),
      field<&E::CompactionComplete::summary_length>("summary_length"),
      field<&E::CompactionComplete::preserved_files_count>("preserved_files_count"),
      field<&E::CompactionComplete::todos_count>("todos_count"),
      OW_HANDLE(CompactionComplete),
      field<&E::CompactionComplete::method>("method", OW_OPT,
        doc("Method that produced the installed boundary/fencepost\n(OW-932). Absent on older daemons.")),
      field<&E::CompactionComplete::fallback>("fallback", OW_OPT,
        doc("True when native attempts failed and the bounded text fallback\n"
            "produced the installed context (OW-932). Absent on older\n"
            "daemons and for text-only operations.")),
      field<&E::CompactionComplete::compaction_usage>("compaction_usage", OW_OPT,
        doc("Usage reported by the provider for the native compaction call\n"
            "itself (OW-932). Present only for native completions; kept\n"
            "separate from the context gauge."))),
    alt<44>("compaction_cancelled", "CompactionCancelled",
      field<&E::CompactionCancelled::compaction_id>("compaction_id"),
      field<&E::CompactionCancelled::reason>("reason"),
      OW_HANDLE(CompactionCancelled)),
    alt<45>("compaction_failed", "CompactionFailed",
      field<&E::CompactionFailed::compaction_id>("compaction_id"),
      field<&E::CompactionFailed::reason>("reason"),
      OW_HANDLE(CompactionFailed),
      field<&E::CompactionFailed::method>("method", OW_OPT,
        doc("Method whose failure terminated the operation (OW-932). Absent\non older daemons.")),
      field<&E::CompactionFailed::fallback_exhausted>("fallback_exhausted", OW_OPT,
        doc("True when the bounded native-to-text fallback also failed \xE2\x80\x94 a\n"
            "terminal dual failure with the old context retained (OW-932).\n"
            "Absent on older daemons."))),
    alt<46>("compaction_retry", "CompactionRetry",
      field<&E::CompactionRetry::compaction_id>("compaction_id"),
      field<&E::CompactionRetry::attempt>("attempt", doc("The 1-based attempt number that failed.")),
      field<&E::CompactionRetry::max_attempts>("max_attempts",
        doc("Total attempts allowed (max_retries + 1). Lets clients display\n"
            "\"Compaction retry 1/3\" without needing to know the config value.")),
      field<&E::CompactionRetry::reason>("reason"),
      OW_HANDLE(CompactionRetry)),
    alt<47>("subagent_compaction_notice", "SubagentCompactionNotice",
      doc("A subagent completed a compaction pass; its context was summarized\n"
          "and the continuation now carries the compacted state."),
      field<&E::SubagentCompactionNotice::compaction_id>("compaction_id"),
      field<&E::SubagentCompactionNotice::summary>("summary"),
      field<&E::SubagentCompactionNotice::emitted_at>("emitted_at"),
      OW_HANDLE(SubagentCompactionNotice)),
    alt<48>("notification_queued", "NotificationQueued",
      doc("A notification was enqueued for the active session. Surfaced to\n"
          "subscribers immediately; delivery to the model happens on the\n"
          "next `/prompt` turn (see `NotificationsDrained`)."),
      field<&E::NotificationQueued::notification>("notification"),
      OW_HANDLE(NotificationQueued)),
    alt<49>("notifications_drained", "NotificationsDrained",
      doc("The daemon drained `count` notifications from the per-session\n"
          "queue at the start of a prompt turn, packaging them into a\n"
          "single `Message::Notification` delivered to the model."),
      field<&E::NotificationsDrained::count>("count"),
      OW_HANDLE(NotificationsDrained)),
    alt<50>("notification_autodrain_switch", "NotificationAutodrainSwitch",
      doc("The per-session auto-drain toggle was switched. `subagent_handle`\n"
          "is intentionally absent \xE2\x80\x94 this is a session-global toggle, never\n"
          "subagent-scoped."),
      field<&E::NotificationAutodrainSwitch::enabled>("enabled")),
    alt<51>("system_reminder", "SystemReminder",
      doc("A daemon-owned system reminder was durably persisted. Clients may render\n"
          "this optional context card when their visibility settings allow it."),
      field<&E::SystemReminder::slug>("slug"),
      field<&E::SystemReminder::display_name>("display_name"),
      field<&E::SystemReminder::body>("body"),
      field<&E::SystemReminder::reason>("reason"),
      field<&E::SystemReminder::emitted_at>("emitted_at"),
      OW_HANDLE(SystemReminder)),
    alt<52>("tool_reveal", "ToolReveal",
      doc("Emitted once per tool-search (aggregate). Lists the tool names\n"
          "revealed by a single search invocation."),
      field<&E::ToolReveal::prompt_id>("prompt_id"),
      field<&E::ToolReveal::tool_names>("tool_names"),
      field<&E::ToolReveal::source>("source"),
      OW_HANDLE(ToolReveal)),
    alt<53>("tool_exposure_changed", "ToolExposureChanged",
      doc("Emitted when the tool-exposure plan changes. Carries the new\n"
          "active loading mode and counts.\n"
          "\n"
          "`exposed_count` is the number of tools invocable right now\n"
          "(`full_schema + revealed`). `catalog_count` is the number of\n"
          "tools visible in the deferred catalog but not yet invocable;\n"
          "only non-zero under `NativeDeferred`."),
      field<&E::ToolExposureChanged::reason>("reason"),
      field<&E::ToolExposureChanged::provider_capability_mode>("provider_capability_mode"),
      field<&E::ToolExposureChanged::revealed_count>("revealed_count"),
      field<&E::ToolExposureChanged::exposed_count>("exposed_count",
        doc("Tools invocable right now (full_schema + revealed).")),
      field<&E::ToolExposureChanged::catalog_count>("catalog_count", default_on_read,
        doc("Tools visible in the deferred catalog but not yet invocable.")),
      OW_HANDLE(ToolExposureChanged)),
    alt<54>("goal_driver_update", "GoalDriverUpdate",
      doc("Emitted when the active Goal Driver goal changes. `goal` is the current\n"
          "goal after the transition, or absent when no goal is active (cleared, or\n"
          "a proposal that has not been accepted). `proposed_summary` is present\n"
          "only for the `proposed` and `rejected` transitions."),
      field<&E::GoalDriverUpdate::transition>("transition"),
      field<&E::GoalDriverUpdate::goal>("goal", OW_OPT),
      field<&E::GoalDriverUpdate::proposed_summary>("proposed_summary", OW_OPT),
      OW_HANDLE(GoalDriverUpdate)),
    alt<57>("plugin_registered", "PluginRegistered", alias("extension_registered"),
      doc("Emitted when a plugin clears every publication gate (verification,\n"
          "approval, manager load, hook validation, resource publication) and\n"
          "its tools/hooks/skills/facets/subagents are dispatchable. Emission\n"
          "always follows the registry rebuild that makes the claim true\n"
          "(publish-before-emit).\n"
          "\n"
          "Payloads tagged `extension_registered` by daemons that predate plugins\n"
          "read as this kind; this daemon never writes the old tag."),
      field<&E::PluginRegistered::name>("name"),
      field<&E::PluginRegistered::version>("version", default_on_read),
      field<&E::PluginRegistered::package_digest>("package_digest", default_on_read),
      field<&E::PluginRegistered::tool_count>("tool_count", default_on_read),
      field<&E::PluginRegistered::hook_count>("hook_count", default_on_read),
      OW_HANDLE(PluginRegistered)),
    alt<58>("plugin_load_failed", "PluginLoadFailed",
      doc("Emitted when a plugin fails to load. `name` is absent when the\n"
          "failure occurs before the manifest name is established (discovery,\n"
          "early parse). Failed plugins never block siblings."),
      field<&E::PluginLoadFailed::name>("name", OW_OPT),
      field<&E::PluginLoadFailed::stage>("stage"),
      field<&E::PluginLoadFailed::reason>("reason")),
    alt<59>("subagent_started", "SubagentStarted",
      field<&E::SubagentStarted::handle>("handle"),
      field<&E::SubagentStarted::subagent_type>("subagent_type"),
      field<&E::SubagentStarted::model>("model"),
      field<&E::SubagentStarted::occurred_at>("occurred_at", OW_OPT,
        doc("The timestamp shared with the persisted lifecycle message and its\n"
            "projected history item for this occurrence."))),
    alt<60>("subagent_completed", "SubagentCompleted",
      field<&E::SubagentCompleted::handle>("handle"),
      field<&E::SubagentCompleted::outcome>("outcome"),
      field<&E::SubagentCompleted::result_summary>("result_summary"),
      field<&E::SubagentCompleted::occurred_at>("occurred_at", OW_OPT,
        doc("The timestamp shared with the persisted lifecycle message and its\n"
            "projected history item for this occurrence."))),
    alt<61>("subagent_model_failover", "SubagentModelFailover",
      doc("Emitted when a running subagent's model-group route advances past a\n"
          "terminal provider failure to the next member. `from_selector` is the\n"
          "candidate that failed, `to_selector` the newly active candidate, and\n"
          "`group` the model group name the route belongs to."),
      field<&E::SubagentModelFailover::handle>("handle"),
      field<&E::SubagentModelFailover::group>("group"),
      field<&E::SubagentModelFailover::from_selector>("from_selector"),
      field<&E::SubagentModelFailover::to_selector>("to_selector")),
    alt<62>("subagent_messaged", "SubagentMessaged",
      doc("Emitted when the parent session sends a message to a running subagent\n"
          "via the `message_subagent` tool. The message is delivered to the\n"
          "subagent's conversation at the next agent-loop iteration boundary.\n"
          "`message_preview` is truncated to 200 characters for SSE display.\n"
          "TUI rendering of this event is deferred; the catch-all debug-logs it."),
      field<&E::SubagentMessaged::handle>("handle"),
      field<&E::SubagentMessaged::message_preview>("message_preview"),
      field<&E::SubagentMessaged::emitted_at>("emitted_at")),
    alt<63>("mcp_server_connected", "McpServerConnected",
      doc("Emitted when an MCP server successfully connects and registers its tools."),
      field<&E::McpServerConnected::server_name>("server_name"),
      field<&E::McpServerConnected::transport>("transport"),
      field<&E::McpServerConnected::tool_count>("tool_count"),
      field<&E::McpServerConnected::resource_count>("resource_count")),
    alt<64>("mcp_server_disconnected", "McpServerDisconnected",
      doc("Emitted when an MCP server connection is lost."),
      field<&E::McpServerDisconnected::server_name>("server_name"),
      field<&E::McpServerDisconnected::transport>("transport"),
      field<&E::McpServerDisconnected::reason>("reason")),
    alt<65>("mcp_server_reconnecting", "McpServerReconnecting",
      doc("Emitted when the daemon is attempting to reconnect to an MCP server."),
      field<&E::McpServerReconnecting::server_name>("server_name"),
      field<&E::McpServerReconnecting::transport>("transport"),
      field<&E::McpServerReconnecting::attempt>("attempt"),
      field<&E::McpServerReconnecting::next_retry_in_ms>("next_retry_in_ms")),
    alt<66>("mcp_server_disabled", "McpServerDisabled",
      doc("Emitted when an MCP server enters the terminal Disabled state, either\n"
          "because it exhausted its reconnect attempts or was manually disabled.\n"
          "A disabled server will not auto-reconnect. Use `/mcp <server> enable`\n"
          "to resume connecting."),
      field<&E::McpServerDisabled::server_name>("server_name"),
      field<&E::McpServerDisabled::transport>("transport"),
      field<&E::McpServerDisabled::reason>("reason")),
    alt<67>("mcp_server_catalog_shrank", "McpServerCatalogShrank",
      doc("Emitted when a connected MCP server's refreshed tool catalog drops\n"
          "names. This is a warn-only notification; the server remains connected."),
      field<&E::McpServerCatalogShrank::server_name>("server_name"),
      field<&E::McpServerCatalogShrank::transport>("transport"),
      field<&E::McpServerCatalogShrank::removed_tool_names>("removed_tool_names")),
    alt<75>("service_state_changed", "ServiceStateChanged",
      doc("A session-scoped service changed state (started, restarting, failed,\n"
          "or stopped). Clients should refresh the jobs panel."),
      field<&E::ServiceStateChanged::service_name>("service_name"),
      field<&E::ServiceStateChanged::state>("state"),
      field<&E::ServiceStateChanged::pid>("pid", OW_OPT),
      field<&E::ServiceStateChanged::restarts>("restarts", default_on_read),
      field<&E::ServiceStateChanged::message>("message", OW_OPT)),
    alt<76>("plugin_card_emitted", "PluginCardEmitted",
      doc("Emitted when a plugin publishes a conversation card. Both durable and\n"
          "client-only cards use this live event; durable cards are also projected\n"
          "from session history."),
      field<&E::PluginCardEmitted::plugin>("plugin"),
      field<&E::PluginCardEmitted::markdown>("markdown"),
      field<&E::PluginCardEmitted::durable>("durable"),
      field<&E::PluginCardEmitted::id>("id"),
      field<&E::PluginCardEmitted::emitted_at>("emitted_at")),
    alt<77>("plugin_health_changed", "PluginHealthChanged",
      doc("Emitted when a plugin's externally observable hook health snapshot\n"
          "changes. The event carries the full snapshot so clients can render\n"
          "plugin health without a separate fetch. Identical consecutive\n"
          "snapshots are not re-emitted."),
      field<&E::PluginHealthChanged::health>("health"))};
}

#undef OW_HANDLE
#undef OW_OPT

}  // namespace ow::core
