// Field tables of the session state snapshot and its small records.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/state/state_snapshot.hpp"

namespace ow::core {

OW_RL_DEFINE(SourceControlSnapshot,
  record<SourceControlSnapshot>("SourceControlSnapshot",
    doc("Best-effort source-control identity for UI/status consumers."),
    field<&SourceControlSnapshot::kind>("kind", doc("The version-control system of the project.")),
    field<&SourceControlSnapshot::label>("label",
      doc("Display label of the current position, for example the current branch.")),
    field<&SourceControlSnapshot::dirty>("dirty",
      doc("Whether the working tree has uncommitted changes. Absent when the\n"
          "status is unknown or the information is unavailable (for example, when\n"
          "the source-control tool does not support dirty detection).")),
    field<&SourceControlSnapshot::ahead>("ahead",
      doc("Number of commits on the local branch that are not on its tracked\n"
          "upstream branch. Absent when no upstream is configured or the count is\n"
          "unavailable.")),
    field<&SourceControlSnapshot::behind>("behind",
      doc("Number of commits on the tracked upstream branch that are not on the\n"
          "local branch. Absent when no upstream is configured or the count is\n"
          "unavailable."))))

using S = SessionStateSnapshot;

OW_RL_DEFINE(SessionStateSnapshot,
  record<S>("SessionStateSnapshot",
    doc("Current daemon/session state snapshot."),
    field<&S::session_title>("session_title", default_on_read, doc("The session's title.")),
    field<&S::title_applied>("title_applied",
      doc("Whether the title was applied (set by the operator or inferred) rather than derived from\n"
          "source control. Older daemons omit it.")),
    field<&S::todos>("todos", doc("The session's todo list.")),
    field<&S::flags>("flags", doc("The session's flagged files.")),
    field<&S::conversation_updates>("conversation_updates", skip_if_empty,
      doc("The conversation updates posted in the session.")),
    field<&S::env>("env", doc("The session environment exposed to clients (an allow-list of names).")),
    field<&S::available_subagents>("available_subagents", default_on_read,
      doc("Names of the sub-agent definitions available to the session.")),
    field<&S::available_skills>("available_skills", default_on_read,
      doc("Names of the skills available to the session.")),
    field<&S::active_plan>("active_plan", doc("Text of the session's active plan file.")),
    field<&S::pending_interrogatives>("pending_interrogatives", skip_if_empty,
      doc("Events that opened interrogatives still waiting for an answer.")),
    field<&S::active_facet>("active_facet", doc("Name of the active facet.")),
    field<&S::active_model>("active_model", doc("Name of the active model.")),
    field<&S::active_reasoning_effort>("active_reasoning_effort", doc("The reasoning effort in force.")),
    field<&S::project_cwd>("project_cwd", doc("The project directory.")),
    field<&S::cwd>("cwd", doc("The current entry of the working-directory stack.")),
    field<&S::cwd_stack_depth>("cwd_stack_depth", doc("Number of entries on the working-directory stack."),
      openapi_schema(R"({"type":["integer","null"],"minimum":0})")),
    field<&S::source_control>("source_control", doc("Source-control identity of the project.")),
    field<&S::goal_limits>("goal_limits", doc("The daemon's goal-driver bounds.")),
    field<&S::context_usage>("context_usage", doc("Context-window occupancy of ordinary inference.")),
    field<&S::served_model>("served_model", doc("The model that answered the latest request.")),
    field<&S::native_context>("native_context", doc("Native compaction context state.")),
    field<&S::most_recent_assistant_text>("most_recent_assistant_text",
      doc("Text of the most recent assistant message.")),
    field<&S::latest_compaction_summary>("latest_compaction_summary",
      doc("Text of the most recent compaction summary.")),
    field<&S::adventurous_handoff_active>("adventurous_handoff_active", default_on_read,
      doc("True when the adventurous hand-off flag is set and the active facet exposes `handoff_plan`.")),
    field<&S::turn_in_flight>("turn_in_flight", skip_if_false, doc("Whether a turn is running in the session.")),
    field<&S::session_starred>("session_starred", skip_if_false, doc("The operator's star on the session.")),
    field<&S::mcp_servers>("mcp_servers", skip_if_empty,
      doc("The configured MCP servers and their connection status.")),
    field<&S::available_models>("available_models", skip_if_empty,
      doc("Every model available in the session.")),
    field<&S::model_groups>("model_groups", doc("The authoritative model-group catalog.")),
    field<&S::model_options>("model_options", doc("Public projection of the active model's request options.")),
    field<&S::current_goal>("current_goal", doc("The session's active goal.")),
    field<&S::symlink_warnings>("symlink_warnings", skip_if_empty,
      doc("Symbolically linked configuration or context files skipped during discovery.")),
    field<&S::skill_load_warnings>("skill_load_warnings", skip_if_empty,
      doc("Skill definition files skipped during discovery.")),
    field<&S::config_precedence_warnings>("config_precedence_warnings", skip_if_empty,
      doc("Non-fatal precedence warnings from the start-up configuration load.")),
    field<&S::provider_notices>("provider_notices", skip_if_empty, doc("Notices raised by model providers.")),
    field<&S::plugin_config>("plugin_config", doc("Plugin configuration; any JSON value.")),
    field<&S::context_clear_disabled>("context_clear_disabled", skip_if_false,
      doc("Whether context clearing is disabled by configuration.")),
    field<&S::active_backoff>("active_backoff", doc("The provider retry wait of the main turn.")),
    field<&S::main_provider_wait>("main_provider_wait",
      doc("Live state of the main session's provider attempt.")),
    field<&S::subagent_active_backoffs>("subagent_active_backoffs", skip_if_empty,
      doc("In-flight provider retry waits of sub-agents.")),
    field<&S::active_cooldown>("active_cooldown", doc("The main session's admission cooldown wait.")),
    field<&S::test_provider_rule_stats>("test_provider_rule_stats",
      doc("Per-rule hit counts of the scripted test provider behind the active model."))))

}  // namespace ow::core
