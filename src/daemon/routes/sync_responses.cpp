#include "daemon/routes/sync_responses.hpp"

#include "base/record/api.hpp"

namespace ow::daemon::routes {

httpd::Response protocol_error_response(const sync::SyncAuthorityError& error) {
  const core::ClientProtocolError protocol = error.protocol_error();
  return httpd::Response::json(protocol.http_status(), rl::to_json(protocol.to_body()));
}

}  // namespace ow::daemon::routes
