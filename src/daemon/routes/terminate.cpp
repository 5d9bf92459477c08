// POST /terminate: raises the shutdown signal and answers at once; the drain and the teardown
// belong to the daemon's lifecycle. With `only_if_unattached=true` the lease check, the removal
// of a lapsed lease and the signal share the lease slot's lock, so a claim racing this request
// either lands first (and we refuse) or finds the daemon already shutting down.
#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/extract.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {
namespace {

struct TerminateQuery {
  std::optional<bool> only_if_unattached;
};

constexpr std::array<QueryField<TerminateQuery>, 1> kTerminateQuery{
    {{.key = "only_if_unattached", .flag = &TerminateQuery::only_if_unattached}}};

httpd::Response terminating() {
  return httpd::Response::json(200, rl::to_json(core::TerminateResponse{}));
}

}  // namespace

httpd::Task<httpd::Response> terminate(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  auto query = extract_query(request, kTerminateQuery);
  if (!query) co_return std::move(query.error());
  // A send that finds no receiver left is ignored: the daemon is going down either way.
  auto signal = [&] { (void)app->events.shutdown_sender->send(true); };
  if (!query->only_if_unattached.value_or(false)) {
    signal();
    co_return terminating();
  }
  const rt::Instant now = rt::current_clock().now();
  const bool attached = app->lifecycle.tui_attachment.with([&](std::optional<state::TuiAttachmentLease>& slot) {
    if (slot && slot->live_at(now)) return true;
    slot.reset();
    signal();
    return false;
  });
  if (attached) {
    core::ErrorBody body{.code = "tui_attached",
                         .message = "the session has an active TUI attachment",
                         .retry_after_seconds = std::nullopt};
    co_return httpd::Response::json(409, rl::to_json(body));
  }
  co_return terminating();
}

void describe_terminate(OperationDescription& operation) {
  operation.members["parameters"] = boost::json::array{boost::json::object{
      {"name", "only_if_unattached"},
      {"in", "query"},
      {"description", "Require that no live interactive TUI attachment exists before shutdown."},
      {"required", false},
      {"schema", boost::json::object{{"type", "boolean"}}}}};
  add_json_response(operation, "200", "Shutdown signal accepted; daemon will drain in-flight requests and exit.",
                    rl::ops_of<core::TerminateResponse>());
  add_json_response(operation, "409", "Shutdown refused because a TUI is attached when `only_if_unattached=true`.",
                    rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
}

}  // namespace ow::daemon::routes
