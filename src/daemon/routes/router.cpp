#include "daemon/routes/router.hpp"

#include "daemon/routes/health.hpp"
#include "daemon/startup/auth.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {

DaemonRouter build_router(std::shared_ptr<state::AppState> state) {
  auth::ExpectedToken expected;
  if (const auto& credential = state->identity.daemon_credential) {
    expected = std::make_shared<const std::vector<std::uint8_t>>(credential->begin(), credential->end());
  }
  DaemonRouter out;
  out.router.route("GET", "/health", [state](httpd::Request&) { return health(state); });
  out.layer = auth::bearer_layer(std::move(expected));
  return out;
}

}  // namespace ow::daemon::routes
