// Field tables of the reload report.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/wire/reload_report.hpp"

namespace ow::core {

OW_RL_DEFINE(ReloadSubsystem,
  string_enum<ReloadSubsystem>("ReloadSubsystem",
    doc("Identifies a subsystem whose reload step failed. The enumeration is open to\n"
        "additions, so adding a reload target is not a breaking wire change;\n"
        "consumers matching on it must include a catch-all branch."),
    value(ReloadSubsystem::facets, "facets"),
    value(ReloadSubsystem::hooks, "hooks"),
    value(ReloadSubsystem::permissions, "permissions"),
    value(ReloadSubsystem::context_files, "context_files"),
    value(ReloadSubsystem::extensions, "extensions",
          doc("Kept only so that stored records naming it stay readable; nothing produces it\n"
              "any more, and consumers treat it as a target that does nothing.")),
    value(ReloadSubsystem::subagents, "subagents"),
    value(ReloadSubsystem::skills, "skills",
          doc("Skill registry discovery failed while reloading; the previous skill registry\nremains active.")),
    value(ReloadSubsystem::providers, "providers",
          doc("Provider construction failed while applying the reloaded configuration; the\n"
              "previous provider map and configuration remain active.")),
    value(ReloadSubsystem::active_model, "active_model",
          doc("The daemon could not resolve a valid active model from the reloaded\n"
              "configuration (for example the configured model list is empty). The active\n"
              "model stays on its previous entry; fix the configuration and reload again.")),
    value(ReloadSubsystem::mcp, "mcp", doc("The MCP servers target failed to reload.")),
    value(ReloadSubsystem::permission_monitor, "permission_monitor",
          doc("The active or configured permission monitor failed to reload.")),
    value(ReloadSubsystem::plugins, "plugins",
          doc("The plugin target failed to reload (rediscovery, reverification, manager\n"
              "reload, hook validation or resource publication); the previously published\n"
              "plugin generation remains active."))))

OW_RL_DEFINE(ReloadResponse,
  record<ReloadResponse>("ReloadResponse",
    doc("Body of `POST /reload` responses.\n\n"
        "`failed` lists the subsystems whose reload step raised an error. A partial\n"
        "failure does not roll back the subsystems that reloaded; an empty `failed`\n"
        "means every subsystem reloaded cleanly."),
    field<&ReloadResponse::queued>("queued", default_on_read,
      doc("True when the request was accepted for execution after the current turn\ninstead of being run now.")),
    field<&ReloadResponse::facets_changed>("facets_changed"),
    field<&ReloadResponse::hooks_changed>("hooks_changed"),
    field<&ReloadResponse::permissions_changed>("permissions_changed"),
    field<&ReloadResponse::context_files_reloaded>("context_files_reloaded"),
    field<&ReloadResponse::extensions_changed>("extensions_changed", default_on_read,
      doc("Whether the extensions target detected a content change.")),
    field<&ReloadResponse::subagents_changed>("subagents_changed", default_on_read,
      doc("Whether the sub-agent registry detected a content change.")),
    field<&ReloadResponse::skills_changed>("skills_changed", default_on_read,
      doc("Whether the skill registry detected a content change.")),
    field<&ReloadResponse::mcp_servers_changed>("mcp_servers_changed", default_on_read,
      doc("Whether the MCP servers target detected a content change.")),
    field<&ReloadResponse::permission_monitor_changed>("permission_monitor_changed", default_on_read,
      doc("Whether the active permission monitor or its protected-path inputs changed.")),
    field<&ReloadResponse::plugins_changed>("plugins_changed", default_on_read,
      doc("Whether the in-route plugin step detected a content change. Plugins that need\n"
          "a new approval are prompted for afterwards in a separate task.")),
    field<&ReloadResponse::plugins_deferred>("plugins_deferred", default_on_read,
      doc("True when the in-route plugin step was skipped because another plugin pass\n"
          "was in flight; plugin changes made after that pass's discovery need a\n"
          "further reload.")),
    field<&ReloadResponse::failed>("failed", default_on_read),
    field<&ReloadResponse::failed_details>("failed_details", default_on_read,
      doc("Operator-facing texts, one per failure that carries a detail, in the order\nthe failures were recorded.")),
    field<&ReloadResponse::resulting_cursor>("resulting_cursor",
      doc("Catalog revision current after the reload's catalog publication. Absent when\n"
          "the sync authority was unavailable.")),
    field<&ReloadResponse::target_revision>("target_revision",
      doc("Revision a conflict-checked follow-up request must compare against; equal to\n`resulting_cursor`."))))

}  // namespace ow::core
