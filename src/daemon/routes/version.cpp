// GET /version: the build version the program prints for --version; nothing else is read.
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/startup/startup_helpers.hpp"

namespace ow::daemon::routes {

httpd::Task<httpd::Response> version(std::shared_ptr<state::AppState>, httpd::Request&) {
  co_return httpd::Response::json(200, rl::to_json(core::VersionResponse{std::string(build_version())}));
}

void describe_version(OperationDescription& operation) {
  add_json_response(operation, "200", "Daemon build version.", rl::ops_of<core::VersionResponse>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
}

}  // namespace ow::daemon::routes
