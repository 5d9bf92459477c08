// The two plugin routes, outside the API description: GET /plugins/{plugin_name}/openapi.json
// and every method on /plugins/{plugin_name}/http/{*plugin_path}. No plugin serves HTTP yet, so
// both answer as the bridge does for a plugin it cannot find.
#pragma once

#include <memory>
#include <string>

#include "httpd/message.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes {

// 404 {"code":"plugin_http_not_found"}.
httpd::Response plugin_http_not_found();

httpd::Task<httpd::Response> serve_plugin_openapi(std::shared_ptr<state::AppState> state, std::string plugin_name,
                                                  httpd::Request& request);
// `plugin_path` is the whole rest of the path, slashes kept.
httpd::Task<httpd::Response> serve_plugin_http(std::shared_ptr<state::AppState> state, std::string plugin_name,
                                               std::string plugin_path, httpd::Request& request);

}  // namespace ow::daemon::routes
