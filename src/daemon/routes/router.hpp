// The daemon's router and the bearer layer in front of it: the declared routes in table order,
// then the two plugin routes. Every route, /health and the 404 answer included, is reached only
// with the session's bearer token. Each handled request leaves one INFO event named after its
// operation id.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "daemon/routes/route_table.hpp"
#include "httpd/router.hpp"
#include "httpd/server.hpp"

namespace ow::daemon::routes {

struct DaemonRouter {
  httpd::Router router;
  httpd::Layer layer;   // the bearer layer over the state's credential
};

// The handlers of the two plugin routes, given the path captures.
struct PluginRoutes {
  using OpenApi = std::function<httpd::Task<httpd::Response>(std::shared_ptr<state::AppState>, std::string plugin_name,
                                                              httpd::Request&)>;
  using Http = std::function<httpd::Task<httpd::Response>(std::shared_ptr<state::AppState>, std::string plugin_name,
                                                           std::string plugin_path, httpd::Request&)>;
  OpenApi openapi;
  Http http;
};
// serve_plugin_openapi and serve_plugin_http.
PluginRoutes plugin_bridge();

DaemonRouter build_router(std::shared_ptr<state::AppState> state);
// The same assembly over other declared routes (which must outlive the router) and other plugin
// handlers; for tests.
DaemonRouter build_router(std::shared_ptr<state::AppState> state, std::span<const RouteDeclaration> routes,
                          PluginRoutes plugins);

}  // namespace ow::daemon::routes
