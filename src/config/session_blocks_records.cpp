#include "base/record/define.hpp"
#include "config/session_blocks.hpp"

namespace ow::config {

OW_RL_DEFINE(ShellCommand,
  string_enum<ShellCommand>("ShellCommand", value(ShellCommand::bash, "bash"), value(ShellCommand::powershell, "powershell")))

OW_RL_DEFINE(ShellConfig,
  record<ShellConfig>("ShellConfig",
    field<&ShellConfig::command>("command", doc("The shell that runs shell tool calls.")),
    field<&ShellConfig::init_script>("init_script",
      doc("Project-relative script sourced once before the first shell tool call."))))

OW_RL_DEFINE(AgentBehavior,
  record<AgentBehavior>("AgentBehavior",
    doc("Shell used for the model's shell tool calls."),
    field<&AgentBehavior::shell>("shell")))

OW_RL_DEFINE(ExecConfig,
  record<ExecConfig>("ExecConfig",
    doc("Limits and stall handling of non-interactive `ostrawind exec` runs."),
    field<&ExecConfig::max_turn_wall_secs>("max_turn_wall_secs",
      doc("Wall-clock budget in seconds for all model turns of one exec run; 0 disables the limit.")),
    field<&ExecConfig::provider_stream_idle_timeout_secs>("provider_stream_idle_timeout_secs",
      json_schema(R"({"type":["integer","null"],"format":"uint64","minimum":0,"maximum":86400,)"
                  R"("description":"Seconds an exec run waits for the next chunk of a provider stream; 0 counts as unset."})"))))

OW_RL_DEFINE(SessionConfig,
  record<SessionConfig>("SessionConfig",
    doc("Facets new sessions start in."),
    field<&SessionConfig::default_facet>("default_facet",
      doc("Facet a new interactive session starts in; `execute` when absent.")),
    field<&SessionConfig::default_exec_facet>("default_exec_facet",
      doc("Facet an `ostrawind exec` run starts in; `execute` when absent."))))

using NC = NotificationsConfig;
OW_RL_DEFINE(NotificationsConfig,
  record<NC>("NotificationsConfig",
    doc("Delivery of incoming notifications."),
    field<&NC::trigger_turn>("trigger_turn", default_on_read, doc("Reserved; has no effect.")),
    field<&NC::trigger_types>("trigger_types", default_on_read, doc("Reserved; has no effect.")),
    field<&NC::auto_drain_notifications>("auto_drain_notifications", default_on_read,
      doc("Whether each notification is folded into the session history as it arrives."))))

}  // namespace ow::config
