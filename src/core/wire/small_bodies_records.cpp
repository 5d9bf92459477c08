// Field tables of the MCP OAuth, plugin status, attachment lease and goal bodies.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/wire/goal_bodies.hpp"
#include "core/wire/mcp_oauth_bodies.hpp"
#include "core/wire/plugin_status.hpp"
#include "core/wire/tui_attachment.hpp"

namespace ow::core {

// ---- MCP OAuth ---------------------------------------------------------------------------------

OW_RL_DEFINE(McpOAuthStartRequest,
  record<McpOAuthStartRequest>("McpOAuthStartRequest",
    field<&McpOAuthStartRequest::redirect_uri>("redirect_uri")))

OW_RL_DEFINE(McpOAuthStartResponse,
  record<McpOAuthStartResponse>("McpOAuthStartResponse",
    field<&McpOAuthStartResponse::authorization_url>("authorization_url"),
    field<&McpOAuthStartResponse::redirect_uri>("redirect_uri"),
    field<&McpOAuthStartResponse::local_callback>("local_callback")))

OW_RL_DEFINE(McpOAuthCallbackRequest,
  record<McpOAuthCallbackRequest>("McpOAuthCallbackRequest",
    field<&McpOAuthCallbackRequest::redirect_url>("redirect_url")))

OW_RL_DEFINE(McpOAuthCallbackResponse,
  record<McpOAuthCallbackResponse>("McpOAuthCallbackResponse",
    field<&McpOAuthCallbackResponse::access_token_available>("access_token_available")))

// ---- plugins -------------------------------------------------------------------------------------

OW_RL_DEFINE(PluginRuntimeStateV1,
  open_enum<PluginRuntimeStateKnown>("PluginRuntimeStateV1", doc("Runtime state of one plugin slot."),
    value(PluginRuntimeStateKnown::ready, "ready"),
    value(PluginRuntimeStateKnown::invalidated, "invalidated")))

using PP = PluginProvenanceWireV1;

OW_RL_DEFINE(PluginProvenanceWireV1,
  tagged_union<&PP::v>("PluginProvenanceWireV1", tag("kind"),
    doc("Signature provenance of a loaded plugin package, mirroring the\n"
        "verification layer's provenance snapshot on the wire."),
    alt<0>("verified", "Verified", doc("A verified signature: canonical issuer plus exact signer identity."),
      field<&PP::Verified::issuer>("issuer", doc("Canonical issuer URL.")),
      field<&PP::Verified::identity>("identity", doc("Exact signer identity."))),
    alt<1>("unsigned_local", "UnsignedLocal", unit,
      doc("An accepted unsigned-local package. Carries no identity data."))))

OW_RL_DEFINE(PluginStatusEntry,
  record<PluginStatusEntry>("PluginStatusEntry",
    doc("Live status of one published plugin."),
    field<&PluginStatusEntry::name>("name", doc("Plugin identity name (the manifest's validated name).")),
    field<&PluginStatusEntry::version>("version", doc("Manifest version.")),
    field<&PluginStatusEntry::package_digest>("package_digest", doc("Hex digest of the loaded package.")),
    field<&PluginStatusEntry::state>("state", doc("Runtime slot state projected from the manager's slot status.")),
    field<&PluginStatusEntry::health>("health",
      doc("Latest hook-lane health snapshot, when the scheduler has emitted one.")),
    field<&PluginStatusEntry::capabilities>("capabilities", doc("Capability strings granted through approval.")),
    field<&PluginStatusEntry::provenance>("provenance", doc("Signature provenance of the loaded package.")),
    field<&PluginStatusEntry::tool_names>("tool_names",
      doc("Fully qualified synthetic tool names (`plugin__<plugin>__<tool>`).")),
    field<&PluginStatusEntry::skill_count>("skill_count", doc("Number of skills published from this plugin.")),
    field<&PluginStatusEntry::facet_count>("facet_count", doc("Number of facets published from this plugin.")),
    field<&PluginStatusEntry::subagent_count>("subagent_count",
      doc("Number of subagents published from this plugin."))))

OW_RL_DEFINE(PluginRefusalEntry,
  record<PluginRefusalEntry>("PluginRefusalEntry",
    doc("One package the latest plugin load pass refused, as its `plugin_load_failed` event\n"
        "reported it."),
    field<&PluginRefusalEntry::name>("name", doc("Plugin name; absent when the package was refused before its name was known.")),
    field<&PluginRefusalEntry::stage>("stage", doc("The load stage that refused it.")),
    field<&PluginRefusalEntry::reason>("reason", doc("Why it was refused."))))

OW_RL_DEFINE(PluginsStatusResponse,
  record<PluginsStatusResponse>("PluginsStatusResponse",
    doc("Body of `GET /plugins`: the daemon's live view of every published\n"
        "plugin. Read-only; assembled from the plugin lifecycle's published\n"
        "registration snapshot, the scheduler's health lanes, and the resource\n"
        "coordinator's catalog."),
    field<&PluginsStatusResponse::plugins>("plugins", doc("One entry per currently published plugin.")),
    field<&PluginsStatusResponse::approval_path_fingerprint>("approval_path_fingerprint",
      doc("SHA-256 fingerprint of the resolved approval root, present only with a valid isolated override.")),
    field<&PluginsStatusResponse::refused>("refused",
      doc("The packages the latest load pass refused, in report order; left out when none was."), skip_if_empty)))

OW_RL_DEFINE(ToolsEffectiveResponse,
  record<ToolsEffectiveResponse>("ToolsEffectiveResponse",
    doc("Response for `GET /tools/effective`: the resolved tool exposure plan for\n"
        "a facet, computed against the model a switch to that facet would\n"
        "activate. Read-only: computing the plan never mutates the active facet\n"
        "or model."),
    field<&ToolsEffectiveResponse::facet>("facet", doc("Name of the facet the plan was computed for.")),
    field<&ToolsEffectiveResponse::model>("model",
      doc("Name of the model the plan was computed against: the facet's model\n"
          "pin when it has one, otherwise the active model.")),
    field<&ToolsEffectiveResponse::model_selection>("model_selection",
      doc("Complete model selection for the facet when the facet pins a model,\n"
          "including its resolved reasoning effort and request options. The value\n"
          "uses the canonical `model(effort)[key=value,...]` format and is absent\n"
          "when the facet does not pin a model.")),
    field<&ToolsEffectiveResponse::plan>("plan", doc("The resolved exposure plan for that facet/model pair."))))

// ---- attachment lease ----------------------------------------------------------------------------

OW_RL_DEFINE(TuiAttachClaimRequest,
  record<TuiAttachClaimRequest>("TuiAttachClaimRequest",
    doc("Body of `POST /tui-attachment/claim`."),
    field<&TuiAttachClaimRequest::pid>("pid"),
    field<&TuiAttachClaimRequest::process_start_token>("process_start_token"),
    field<&TuiAttachClaimRequest::terminal_label>("terminal_label")))

OW_RL_DEFINE(TuiAttachClaimResponse,
  record<TuiAttachClaimResponse>("TuiAttachClaimResponse",
    doc("Body of a successful `POST /tui-attachment/claim`."),
    field<&TuiAttachClaimResponse::lease_id>("lease_id"),
    field<&TuiAttachClaimResponse::heartbeat_interval_seconds>("heartbeat_interval_seconds"),
    field<&TuiAttachClaimResponse::expires_after_seconds>("expires_after_seconds"),
    field<&TuiAttachClaimResponse::expires_at>("expires_at")))

OW_RL_DEFINE(TuiAttachHeartbeatRequest,
  record<TuiAttachHeartbeatRequest>("TuiAttachHeartbeatRequest",
    doc("Body of `POST /tui-attachment/heartbeat`."),
    field<&TuiAttachHeartbeatRequest::lease_id>("lease_id"),
    field<&TuiAttachHeartbeatRequest::pid>("pid"),
    field<&TuiAttachHeartbeatRequest::process_start_token>("process_start_token")))

OW_RL_DEFINE(TuiAttachHeartbeatResponse,
  record<TuiAttachHeartbeatResponse>("TuiAttachHeartbeatResponse",
    doc("Body of a successful `POST /tui-attachment/heartbeat`."),
    field<&TuiAttachHeartbeatResponse::expires_at>("expires_at")))

OW_RL_DEFINE(TuiAttachmentSnapshot,
  record<TuiAttachmentSnapshot>("TuiAttachmentSnapshot",
    doc("Public snapshot of the currently active interactive TUI attachment."),
    field<&TuiAttachmentSnapshot::active_pid>("active_pid"),
    field<&TuiAttachmentSnapshot::active_process_start_token>("active_process_start_token"),
    field<&TuiAttachmentSnapshot::active_terminal_label>("active_terminal_label"),
    field<&TuiAttachmentSnapshot::last_seen_at>("last_seen_at"),
    field<&TuiAttachmentSnapshot::expires_at>("expires_at")))

OW_RL_DEFINE(TuiAttachmentSnapshotResponse,
  record<TuiAttachmentSnapshotResponse>("TuiAttachmentSnapshotResponse",
    doc("Body of `GET /tui-attachment`."),
    field<&TuiAttachmentSnapshotResponse::active>("active")))

OW_RL_DEFINE(TuiAttachmentConflictResponse,
  record<TuiAttachmentConflictResponse>("TuiAttachmentConflictResponse",
    doc("Body of a 409 response from `POST /tui-attachment/claim`."),
    field<&TuiAttachmentConflictResponse::active>("active"),
    field<&TuiAttachmentConflictResponse::message>("message")))

// ---- goals and todos -----------------------------------------------------------------------------

OW_RL_DEFINE(GoalSetRequest,
  record<GoalSetRequest>("GoalSetRequest",
    doc("Body of `POST /goal` requests that create or replace the current goal."),
    field<&GoalSetRequest::summary>("summary", doc("Short, human-readable summary of the goal."))))

OW_RL_DEFINE(GoalSetResponse,
  record<GoalSetResponse>("GoalSetResponse",
    doc("Body of the 200 response from `POST /goal`."),
    field<&GoalSetResponse::goal>("goal", doc("The newly created or replacement goal, now the active goal.")),
    field<&GoalSetResponse::resulting_cursor>("resulting_cursor",
      doc("Sync cursor after the goal record was committed; absent when the sync\nauthority was unavailable.")),
    field<&GoalSetResponse::target_revision>("target_revision",
      doc("Revision a conflict-checked follow-up request must compare against."))))

OW_RL_DEFINE(GoalLifecycleResponse,
  record<GoalLifecycleResponse>("GoalLifecycleResponse",
    doc("Body of the 200 response from `POST /goal/pause` and `POST /goal/resume`."),
    field<&GoalLifecycleResponse::goal>("goal", doc("The goal after the lifecycle transition.")),
    field<&GoalLifecycleResponse::resulting_cursor>("resulting_cursor",
      doc("Sync cursor after the transition record was committed; absent when the sync\nauthority was unavailable.")),
    field<&GoalLifecycleResponse::target_revision>("target_revision",
      doc("Revision a conflict-checked follow-up request must compare against."))))

OW_RL_DEFINE(GoalStatusResponse,
  record<GoalStatusResponse>("GoalStatusResponse",
    doc("Body of the 200 response from `GET /goal`.\n\n"
        "`current_goal` is absent when no goal is set for the session."),
    field<&GoalStatusResponse::current_goal>("current_goal",
      doc("The active goal of the session. A cleared goal is represented by absence."))))

OW_RL_DEFINE(GoalClearQueued,
  record<GoalClearQueued>("GoalClearQueued",
    doc("Body of the 202 response from `POST /goal/clear` when a turn is in flight.\n\n"
        "The clear was queued and is applied at the turn's next safe point or by the\n"
        "slot-release backstop; it has not run yet. An idle clear still answers 204\n"
        "at once."),
    field<&GoalClearQueued::goal_id>("goal_id", doc("The goal the pending clear applies to.")),
    field<&GoalClearQueued::pending>("pending",
      doc("Always true: a queued acknowledgment, distinct from the immediate 204."))))

OW_RL_DEFINE(GoalResumeQueued,
  record<GoalResumeQueued>("GoalResumeQueued",
    doc("Body of the 202 response from `POST /goal/resume` when a turn is in flight.\n\n"
        "The resume was queued and is applied at the turn's next safe point; the\n"
        "lifecycle it carries is the state at admission, before the transition ran."),
    field<&GoalResumeQueued::goal_id>("goal_id", doc("The goal the pending resume applies to.")),
    field<&GoalResumeQueued::lifecycle>("lifecycle",
      doc("The goal's lifecycle at admission time, before the resume applies.")),
    field<&GoalResumeQueued::pending>("pending",
      doc("Always true: a queued acknowledgment, distinct from the immediate 200\n`GoalLifecycleResponse`."))))

OW_RL_DEFINE(TodoDeleteDependent,
  record<TodoDeleteDependent>("TodoDeleteDependent", deny_unknown_fields,
    field<&TodoDeleteDependent::id>("id"),
    field<&TodoDeleteDependent::title>("title"),
    field<&TodoDeleteDependent::status>("status")))

using TD = TodoDeleteConflictResponse;

OW_RL_DEFINE(TodoDeleteConflictResponse,
  tagged_union<&TD::v>("TodoDeleteConflictResponse",
    alt<0>("dependents_exist", "DependentsExist",
      field<&TD::DependentsExist::code>("code"),
      field<&TD::DependentsExist::message>("message"),
      field<&TD::DependentsExist::dependents>("dependents")),
    alt<1>("turn_in_flight", "TurnInFlight",
      field<&TD::TurnInFlight::code>("code"),
      field<&TD::TurnInFlight::message>("message"),
      field<&TD::TurnInFlight::retry_after_seconds>("retry_after_seconds"))))

}  // namespace ow::core
