#include "daemon/routes/extract.hpp"

#include "base/record/api.hpp"
#include "core/wire/status_bodies.hpp"

namespace ow::daemon::routes {

httpd::Response invalid_query_response(std::string_view parser_error) {
  core::ErrorBody body;
  body.code = "invalid_query";
  body.message.append("Failed to deserialize query string: ").append(parser_error);
  return httpd::Response::json(400, rl::to_json(body));
}

}  // namespace ow::daemon::routes
