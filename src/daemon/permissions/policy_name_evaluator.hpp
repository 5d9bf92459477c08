// The tool layer's name-level deny test over a compiled permission policy.
#pragma once

#include <memory>

#include "core/tool/tool_filters.hpp"
#include "daemon/permissions/effective_policy.hpp"

namespace ow::daemon::permissions {

// Denies what the policy's rules deny by name; a missing policy denies nothing.
std::shared_ptr<const core::PermissionEvaluator> policy_name_evaluator(
    std::shared_ptr<const EffectivePermissionPolicy> policy);

}  // namespace ow::daemon::permissions
