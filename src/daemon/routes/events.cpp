// GET /events: admission under the subscriber cap, then the daemon-event stream, or with
// `after` the ordered sync stream.
#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/events_daemon_stream.hpp"
#include "daemon/routes/events_sync_stream.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/routes/sync_responses.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {

httpd::Task<httpd::Response> events(std::shared_ptr<state::AppState> state, httpd::Request& request) {
  auto query = extract_query(request, kEventsQueryFields);
  if (!query) co_return std::move(query.error());
  auto admitted = admit_subscriber(state->events.subscribers);
  if (!admitted) co_return too_many_connections_response(admitted.error());
  SubscriberGuard guard = std::move(*admitted);
  if (query->after) {
    auto opened = co_await open_sync_stream(state, std::move(*query->after), std::move(guard));
    if (!opened) co_return protocol_error_response(opened.error());
    httpd::StreamBody body{std::move(*opened), kSyncKeepAlive};
    co_return httpd::Response::event_stream(std::move(body));
  }
  std::shared_ptr<DaemonEventSource> source = co_await open_daemon_event_stream(state, std::move(guard));
  httpd::StreamBody body{std::move(source), kDaemonEventKeepAlive};
  co_return httpd::Response::event_stream(std::move(body));
}

void describe_events(OperationDescription& operation) {
  operation.members["parameters"] = boost::json::array{optional_query_text(
      "after",
      "Authority cursor; when present, the ordered sync stream is served instead of the legacy daemon-event "
      "bootstrap stream.")};
  boost::json::object responses;
  responses["200"] = boost::json::object{
      {"description",
       "SSE stream of Envelope<DaemonEvent> values. Each frame is a single `data:` line containing a JSON object with "
       "top-level `seq`, `emitted_at`, `session_id`, and `event` fields; the `type` discriminator for dispatch lives "
       "at `event.type` (not at the envelope root)."}};
  responses["401"] = json_response(operation,
                                   "Authentication required: request must include a valid `Authorization: Bearer "
                                   "<token>` header matching the daemon's startup credential.",
                                   rl::ops_of<core::UnauthorizedResponse>());
  responses["503"] = json_response(operation, "SSE subscriber cap reached.", rl::ops_of<core::ErrorBody>());
  operation.members["responses"] = std::move(responses);
}

}  // namespace ow::daemon::routes
