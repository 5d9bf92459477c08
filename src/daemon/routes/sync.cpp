// GET /sync: the authority's complete snapshot, or its refusal.
#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/routes/sync_responses.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {

httpd::Task<httpd::Response> sync(std::shared_ptr<state::AppState> state, httpd::Request&) {
  auto snapshot = co_await state->events.sync_authority->snapshot();
  if (!snapshot) co_return protocol_error_response(snapshot.error());
  co_return httpd::Response::json(200, rl::to_json(*snapshot));
}

void describe_sync(OperationDescription& operation) {
  boost::json::object responses;
  responses["200"] = json_response(operation, "Complete authority-owned session synchronization snapshot.",
                                   rl::ops_of<core::SessionSyncSnapshotV1>());
  responses["401"] = json_response(operation, "Authentication required.", rl::ops_of<core::UnauthorizedResponse>());
  responses["500"] = json_response(operation, "Authority unavailable.", rl::ops_of<core::ErrorBody>());
  operation.members["responses"] = std::move(responses);
}

}  // namespace ow::daemon::routes
