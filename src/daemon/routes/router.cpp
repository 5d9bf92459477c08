#include "daemon/routes/router.hpp"

#include <chrono>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/plugin_http.hpp"
#include "daemon/startup/auth.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::routes {
namespace {

constexpr std::string_view kRouterTarget = "ostrawind_daemon::routes";

// The least form of a handler's span: one event when the handler has answered. Only the
// operation, the session, the fields the handler recorded, the status and the time are
// recorded, never a header of the request.
void log_handled(const state::AppState& state, std::string_view operation_id, int status, rt::Instant started,
                 const std::vector<httpd::Header>& span_fields = {}) {
  if (!base::log::enabled(base::log::Level::info, kRouterTarget)) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(rt::current_clock().now() - started);
  std::vector<base::log::Field> fields;
  fields.reserve(span_fields.size() + 3);
  fields.emplace_back("session_id", state.session_id().as_str());
  for (const auto& [name, value] : span_fields)
    if (name != "session_id") fields.emplace_back(name, std::string_view(value));
  fields.emplace_back("status", status);
  fields.emplace_back("elapsed_ms", elapsed.count());
  base::log::emit(base::log::Level::info, kRouterTarget, operation_id, fields);
}

// Every route refuses a latched session with the same 503; the routes' own errors know neither
// the latch's cause nor the session, so its message is completed here, in one place.
void complete_durable_state_refusal(const state::AppState& state, httpd::Response& response) {
  if (response.status != 503 || response.body.find(history::DurableStateError::kCode) == std::string::npos) return;
  auto body = rl::try_from_json<core::ErrorBody>(response.body);
  if (!body || body->code != history::DurableStateError::kCode) return;
  body->message = state.durable_state_refusal();
  response.body = rl::to_json(*body);
}

httpd::Task<httpd::Response> run_declared(std::shared_ptr<state::AppState> state, RouteDeclaration route,
                                          httpd::Request& request) {
  const rt::Instant started = rt::current_clock().now();
  httpd::Response response;
  if (route.handler) {
    response = co_await route.handler(state, request);
  } else {
    response = not_implemented_response(route);
  }
  complete_durable_state_refusal(*state, response);
  log_handled(*state, route.operation_id, response.status, started, request.span_fields);
  co_return response;
}

httpd::Task<httpd::Response> run_plugin_openapi(std::shared_ptr<state::AppState> state, const PluginRoutes* plugins,
                                                httpd::Request& request) {
  const rt::Instant started = rt::current_clock().now();
  std::string plugin_name(request.param("plugin_name"));
  httpd::Response response = co_await plugins->openapi(state, std::move(plugin_name), request);
  log_handled(*state, "serve_plugin_openapi", response.status, started);
  co_return response;
}

httpd::Task<httpd::Response> run_plugin_http(std::shared_ptr<state::AppState> state, const PluginRoutes* plugins,
                                             httpd::Request& request) {
  const rt::Instant started = rt::current_clock().now();
  std::string plugin_name(request.param("plugin_name"));
  std::string plugin_path(request.param("plugin_path"));
  httpd::Response response = co_await plugins->http(state, std::move(plugin_name), std::move(plugin_path), request);
  log_handled(*state, "serve_plugin_http", response.status, started);
  co_return response;
}

auth::ExpectedToken expected_token(const state::AppState& state) {
  const auto& credential = state.identity.daemon_credential;
  if (!credential) return nullptr;
  return std::make_shared<const std::vector<std::uint8_t>>(credential->begin(), credential->end());
}

}  // namespace

PluginRoutes plugin_bridge() { return PluginRoutes{serve_plugin_openapi, serve_plugin_http}; }

DaemonRouter build_router(std::shared_ptr<state::AppState> state, std::span<const RouteDeclaration> routes,
                          PluginRoutes plugins) {
  DaemonRouter out;
  // Registered from the table alone: the document is assembled only when `print openapi` asks,
  // so start-up never pays for its schemas.
  for (const RouteDeclaration& route : routes) {
    out.router.route(std::string(route.method), std::string(route.path),
                     [state, route](httpd::Request& request) { return run_declared(state, route, request); });
  }
  auto shared = std::make_shared<const PluginRoutes>(std::move(plugins));
  out.router.route(
      "GET", "/plugins/{plugin_name}/openapi.json",
      [state, shared](httpd::Request& request) { return run_plugin_openapi(state, shared.get(), request); },
      /*in_document=*/false);
  out.router.any("/plugins/{plugin_name}/http/{*plugin_path}",
                 [state, shared](httpd::Request& request) { return run_plugin_http(state, shared.get(), request); });
  out.layer = auth::bearer_layer(expected_token(*state));
  return out;
}

DaemonRouter build_router(std::shared_ptr<state::AppState> state) {
  return build_router(std::move(state), declared_routes(), plugin_bridge());
}

}  // namespace ow::daemon::routes
