// GET and POST /notification-autodrain: the run-time switch that lets queued notifications start
// turns of their own. It lives in memory only: every daemon starts from the configured value,
// which both answers also report.
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "config/effective_config.hpp"
#include "core/wire/status_bodies.hpp"
#include "core/wire/turn_control_bodies.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/read_json.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/turn_slot_arbitration.hpp"

namespace ow::daemon::routes {
namespace {

core::NotificationAutodrainResponse autodrain_response(const state::AppState& app) {
  const std::shared_ptr<const config::EffectiveConfig> effective = app.models.config.load();
  const auto& notifications = effective->config.notifications;
  return core::NotificationAutodrainResponse{
      .enabled = *app.session.notification_autodrain.load(),
      .config_default = !notifications || notifications->auto_drain_notifications,
  };
}

httpd::Response answer(const state::AppState& app) {
  return httpd::Response::json(200, rl::to_json(autodrain_response(app)));
}

void add_unauthorized(OperationDescription& operation) {
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
}

}  // namespace

httpd::Task<httpd::Response> get_autodrain(std::shared_ptr<state::AppState> app, httpd::Request&) {
  co_return answer(*app);
}

httpd::Task<httpd::Response> post_autodrain(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  OW_CO_TRY_OR(auto body, co_await read_json<core::NotificationAutodrainRequest>(request), std::move(error));
  const bool enabled = body.enabled;
  if (*app->session.notification_autodrain.load() == enabled) co_return answer(*app);

  app->session.notification_autodrain.store(enabled);
  // A closed channel (the daemon is stopping) costs only the event.
  core::DaemonEvent announced(core::DaemonEvent::NotificationAutodrainSwitch{enabled});
  (void)co_await app->events.event_sender.send(std::move(announced));
  // What was queued while the switch was off drains as soon as the slot is free.
  if (enabled) {
    if (auto drain = app->session.arbitration->notification_drain.get()) drain->request_notification_drain(app);
  }
  co_return answer(*app);
}

void describe_get_autodrain(OperationDescription& operation) {
  add_json_response(operation, "200", "Current notification auto-drain state.",
                    rl::ops_of<core::NotificationAutodrainResponse>());
  add_unauthorized(operation);
}

void describe_post_autodrain(OperationDescription& operation) {
  boost::json::object request_body = json_response(operation, "", rl::ops_of<core::NotificationAutodrainRequest>());
  request_body.erase("description");
  request_body["required"] = true;
  operation.members["requestBody"] = std::move(request_body);
  add_json_response(operation, "200", "Notification auto-drain toggled.", rl::ops_of<core::NotificationAutodrainResponse>());
  add_unauthorized(operation);
}

}  // namespace ow::daemon::routes
