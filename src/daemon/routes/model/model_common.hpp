// What the model and facet routes answer alike: the refusal body and the durable-state refusal.
#pragma once

#include <string>
#include <string_view>

#include "httpd/message.hpp"

namespace ow::daemon::routes {

inline constexpr std::string_view kModelRouteTarget = "ostrawind_daemon::routes::model";

// The status and an `ErrorBody` with `retry_after_seconds` absent.
httpd::Response option_error(int status, std::string code, std::string message);
// 503 "durable_state_inconsistent".
httpd::Response durable_state_inconsistent_answer();

}  // namespace ow::daemon::routes
