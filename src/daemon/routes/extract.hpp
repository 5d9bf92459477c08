// What the routes share when they read their request: the API's JSON answer to a query string
// that does not parse, in place of the framework's plain-text rejection.
#pragma once

#include <string_view>

#include "httpd/message.hpp"

namespace ow::daemon::routes {

// 400, `ErrorBody` {"code":"invalid_query","message":"Failed to deserialize query string: <parser_error>"}
// without `retry_after_seconds`.
httpd::Response invalid_query_response(std::string_view parser_error);

}  // namespace ow::daemon::routes
