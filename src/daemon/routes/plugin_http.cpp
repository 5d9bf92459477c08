#include "daemon/routes/plugin_http.hpp"

namespace ow::daemon::routes {

httpd::Response plugin_http_not_found() { return httpd::Response::json(404, R"({"code":"plugin_http_not_found"})"); }

httpd::Task<httpd::Response> serve_plugin_openapi(std::shared_ptr<state::AppState>, std::string, httpd::Request&) {
  co_return plugin_http_not_found();
}

httpd::Task<httpd::Response> serve_plugin_http(std::shared_ptr<state::AppState>, std::string, std::string,
                                               httpd::Request&) {
  co_return plugin_http_not_found();
}

}  // namespace ow::daemon::routes
