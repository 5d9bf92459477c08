// GET /permission-monitor. The session's monitor is read without a lock (an atomically replaced
// pointer); the configuration is the live snapshot, so a reload shows here at once.
#include "daemon/routes/permission_monitor.hpp"

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "config/effective_config.hpp"
#include "config/permission_matcher.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {

core::PermissionMonitorResponse permission_monitor_response(const state::AppState& app) {
  const auto effective = app.models.config.load();
  return core::PermissionMonitorResponse{
      .monitor = *app.permission_state.permission_monitor->load(),
      .config_default = config::resolve_default_permission_matcher(effective->config),
      .configured_autonomous = config::configured_autonomous_permission_matcher(effective->config),
      .resulting_cursor = std::nullopt,
      .target_revision = std::nullopt,
  };
}

httpd::Task<httpd::Response> get_permission_monitor(std::shared_ptr<state::AppState> app, httpd::Request&) {
  co_return httpd::Response::json(200, rl::to_json(permission_monitor_response(*app)));
}

void describe_get_permission_monitor(OperationDescription& operation) {
  add_json_response(operation, "200", "Current permission monitor.", rl::ops_of<core::PermissionMonitorResponse>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
}

}  // namespace ow::daemon::routes
