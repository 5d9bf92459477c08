// How the routes of the client sync protocol answer the authority's refusals: the
// client-protocol status and `ClientProtocolErrorBody` (no `detail`).
#pragma once

#include "daemon/sync/authority_types.hpp"
#include "httpd/message.hpp"

namespace ow::daemon::routes {

httpd::Response protocol_error_response(const sync::SyncAuthorityError& error);

}  // namespace ow::daemon::routes
