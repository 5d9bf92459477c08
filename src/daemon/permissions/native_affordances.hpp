// The built-in tools' affordance table, built once: rule compiles consult it for every rule, and
// building a fresh copy each time cost more than the compiles themselves.
#pragma once

#include "daemon/permissions/tool_affordance.hpp"

namespace ow::daemon::permissions {

const ToolAffordanceRegistry& shared_native_tool_affordance_registry();

}  // namespace ow::daemon::permissions
