// The answer of a route that failed with a client-protocol error: the status its code maps to
// and the body `code`, `message` and, when there is one, `detail`.
#pragma once

#include "core/sync/protocol_error.hpp"
#include "httpd/message.hpp"

namespace ow::daemon::routes {

httpd::Response client_protocol_error_response(const core::ClientProtocolError& error);

}  // namespace ow::daemon::routes
