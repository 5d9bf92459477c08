// The `subagent` row's factory: the sub-agent runtime sits above this module (it runs turns),
// so the daemon's wiring hands the factory in before the first registry is built. Without one
// the row adds nothing.
#pragma once

#include <memory>

#include "core/tool/tool.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::tool_registry {

using SubagentToolFactory = std::shared_ptr<core::Tool> (*)(const std::shared_ptr<state::AppState>& state);
void set_subagent_tool_factory(SubagentToolFactory factory);
SubagentToolFactory subagent_tool_factory();

}  // namespace ow::daemon::tool_registry
