// GET /permission-monitor and the helpers every switch of the monitor uses. The session's monitor
// is read without a lock (an atomically replaced pointer); the configuration is the live
// snapshot, so a reload shows here at once.
#include "daemon/routes/permission_monitor.hpp"

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "config/effective_config.hpp"
#include "config/loader/effective/load.hpp"
#include "config/permission_matcher.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/services/model_routing_catalog.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {

PermissionMonitorError PermissionMonitorError::invalid_configured(std::string message) {
  return PermissionMonitorError{Kind::InvalidConfigured, std::move(message)};
}

PermissionMonitorError PermissionMonitorError::persist_failed() {
  return PermissionMonitorError{Kind::PersistFailed,
                                "the permission-mode switch could not be persisted; the active monitor is unchanged "
                                "\u2014 retry the switch"};
}

std::string_view PermissionMonitorError::code() const {
  return kind == Kind::InvalidConfigured ? "invalid_configured_permission_monitor" : "permission_switch_persist_failed";
}

std::string_view monitor_mode_name(const core::PermissionMonitor& monitor) {
  static constexpr std::string_view kNames[] = {"standard", "bypass", "bypass_plus", "autonomous"};
  return kNames[monitor.v.index()];
}

std::expected<void, PermissionMonitorError> validate_monitor(const core::PermissionMonitor& monitor,
                                                             const config::EffectiveConfig& config,
                                                             const services::ModelRoutingCatalog& catalog) {
  const auto* autonomous = std::get_if<core::PermissionMonitor::Autonomous>(&monitor.v);
  if (autonomous == nullptr) return {};
  const config::ModelGroupLookup routed = [&catalog](const core::ModelGroupName& group) {
    return catalog.route_for_group(group.as_str()).has_value();
  };
  auto checked = config::validate_autonomous_model_reference(autonomous->classifier_model, config, true, routed);
  if (!checked) return std::unexpected(PermissionMonitorError::invalid_configured(checked.error().display()));
  return {};
}

std::optional<core::DaemonEvent> permission_monitor_switch_event(const core::PermissionMonitor& from,
                                                                 const core::PermissionMonitor& to,
                                                                 std::optional<std::string> subagent_handle) {
  if (from == to) return std::nullopt;
  return core::DaemonEvent(core::DaemonEvent::PermissionMonitorSwitch{from, to, std::move(subagent_handle)});
}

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
