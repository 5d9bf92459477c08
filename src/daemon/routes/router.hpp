// The daemon's router and the bearer layer in front of it. Every route, /health included, is
// reached only with the session's bearer token.
#pragma once

#include <memory>

#include "httpd/router.hpp"
#include "httpd/server.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes {

struct DaemonRouter {
  httpd::Router router;
  httpd::Layer layer;   // the bearer layer over the state's credential
};

DaemonRouter build_router(std::shared_ptr<state::AppState> state);

}  // namespace ow::daemon::routes
