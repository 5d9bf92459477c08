// Where the daemon's plugin HTTP approval checks read the approvals file: the same
// configuration directory and project as the plugin lifecycle's passes.
#pragma once

#include "daemon/state/app_state.hpp"
#include "extensions/plugin_http_approval.hpp"

namespace ow::daemon::state {

inline extensions::PluginApprovalsBaseV1 plugin_approvals_base(const AppState& app) {
  return extensions::PluginApprovalsBaseV1{app.permission_state.global_config_dir,
                                           app.identity.session_context.project_dir};
}

}  // namespace ow::daemon::state
