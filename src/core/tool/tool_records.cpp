// Field tables of the tool framework's records: definitions and examples, tool loading and
// service states.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "base/record/schema.hpp"
#include "core/tool/service_state.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_loading.hpp"

namespace ow::core {

OW_RL_DEFINE(ToolInputExample,
  record<ToolInputExample>("ToolInputExample",
    field<&ToolInputExample::label>("label"),
    field<&ToolInputExample::input>("input")))

OW_RL_DEFINE(ToolDefinition,
  record<ToolDefinition>("ToolDefinition",
    field<&ToolDefinition::name>("name"),
    field<&ToolDefinition::description>("description"),
    field<&ToolDefinition::input_schema>("input_schema"),
    field<&ToolDefinition::strict>("strict"),
    field<&ToolDefinition::examples>("examples", skip_if_empty)))

OW_RL_DEFINE(ToolLoading,
  string_enum<ToolLoading>("ToolLoading",
    doc("Controls when the model can see the available tools."),
    value(ToolLoading::Eager, "eager",
      doc("All tools for the active facet are visible from the first turn.")),
    value(ToolLoading::NativeDeferred, "native_deferred",
      doc("The model starts without the full tool list and can request tools as\nneeded. Requires provider support.")),
    value(ToolLoading::NoTools, "no_tools",
      doc("The model cannot use tools."))))

OW_RL_DEFINE(ServiceState,
  tagged_union<&ServiceState::v>("ServiceState",
    doc("Lifecycle state of a session-scoped long-running service managed by the\n"
        "`shell_service` tool. Not persisted to session history — live runtime\n"
        "state delivered via SSE and `GET /state` projections."),
    alt<0>("running", "Running", unit, doc("The service process is running normally.")),
    alt<1>("restarting", "Restarting",
      doc("The service crashed and is waiting to restart after backoff.\n"
          "`attempt` is 1-indexed (1, 2, 3); `max` is the restart limit."),
      field<&ServiceState::Restarting::attempt>("attempt"),
      field<&ServiceState::Restarting::max>("max")),
    alt<2>("stopped", "Stopped", unit,
      doc("The service stopped cleanly (explicit stop, exit code 0, or session\nteardown).")),
    alt<3>("failed", "Failed", unit,
      doc("The service exhausted all restart attempts. The supervisor task is\n"
          "still alive in a quiescent state, waiting for an explicit `restart`\n"
          "or `stop` command."))))

}  // namespace ow::core
