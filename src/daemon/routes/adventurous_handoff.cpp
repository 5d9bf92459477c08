// GET and POST /adventurous-handoff: the session's adventurous auto-handoff flag, read and
// flipped. The flag lives in memory only: no history record, no file.
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/state/state_values.hpp"
#include "core/wire/plan_handoff.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {
namespace {

httpd::Response handoff_answer(bool enabled) {
  return httpd::Response::json(200, rl::to_json(core::AdventurousHandoffResponse{enabled}));
}

}  // namespace

httpd::Task<httpd::Response> get_adventurous_handoff(std::shared_ptr<state::AppState> app, httpd::Request&) {
  co_return handoff_answer(*app->session.adventurous_handoff.load());
}

httpd::Task<httpd::Response> post_adventurous_handoff(std::shared_ptr<state::AppState> app, httpd::Request&) {
  // A compare-and-swap on the snapshot: concurrent flips each flip once, none is lost, and each
  // answers the value it stored.
  const bool stored = *app->session.adventurous_handoff.update([](bool enabled) { return !enabled; });
  std::vector<core::SessionStateDomain> domains{core::SessionStateDomain::adventurous_handoff()};
  core::DaemonEvent event(core::DaemonEvent::SessionStateChanged{std::move(domains), std::nullopt});
  const dispatch::ScopedEventSender sender = app->event_sender();
  // Waits for room; a closed channel means the daemon is stopping.
  (void)co_await sender.send(std::move(event));
  co_return handoff_answer(stored);
}

void describe_get_adventurous_handoff(OperationDescription& operation) {
  add_json_response(operation, "200", "Current adventurous auto-handoff flag state.",
                    rl::ops_of<core::AdventurousHandoffResponse>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
}

void describe_post_adventurous_handoff(OperationDescription& operation) {
  add_json_response(operation, "200", "Adventurous auto-handoff flag toggled.",
                    rl::ops_of<core::AdventurousHandoffResponse>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
}

}  // namespace ow::daemon::routes
