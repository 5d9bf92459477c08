#include "daemon/routes/protocol_error_response.hpp"

#include "base/record/api.hpp"

namespace ow::daemon::routes {

httpd::Response client_protocol_error_response(const core::ClientProtocolError& error) {
  return httpd::Response::json(error.http_status(), rl::to_json(error.to_body()));
}

}  // namespace ow::daemon::routes
