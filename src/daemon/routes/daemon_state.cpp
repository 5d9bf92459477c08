// GET /daemon-state: the capability catalog exactly as the sync authority holds it. Unlike
// GET /state nothing is assembled here; the handler only waits for the authority's reply.
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/catalog/catalog.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/protocol_error_response.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {

httpd::Task<httpd::Response> daemon_state(std::shared_ptr<state::AppState> state, httpd::Request&) {
  std::shared_ptr<sync::SyncAuthority> authority = state->events.sync_authority;
  auto catalog = co_await authority->catalog_baseline();
  if (!catalog) co_return client_protocol_error_response(catalog.error().protocol_error());
  co_return httpd::Response::json(200, rl::to_json(*catalog));
}

void describe_daemon_state(OperationDescription& operation) {
  add_json_response(operation, "200", "Immutable sanitized daemon capability catalog.",
                    rl::ops_of<core::DaemonCatalogV1>());
  add_json_response(operation, "401", "Authentication required.", rl::ops_of<core::UnauthorizedResponse>());
  // The body sent is the client-protocol error body; its code and message mean what ErrorBody's do.
  add_json_response(operation, "500", "Daemon catalog authority unavailable.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
