// What the model routes share: the refusal body, the durable-state refusal and the active
// model's configured entry.
#pragma once

#include <string>
#include <string_view>

#include "config/effective_config.hpp"
#include "httpd/message.hpp"

namespace ow::daemon::routes {

inline constexpr std::string_view kModelRouteTarget = "ostrawind_daemon::routes::model";

// The status and an `ErrorBody` with `retry_after_seconds` absent.
httpd::Response option_error(int status, std::string code, std::string message);
// 503 "durable_state_inconsistent".
httpd::Response durable_state_inconsistent_answer();
// The configured entry of that name; an entry carrying only the name when none is configured.
config::ModelConfig active_model_config(const config::Config& config, const std::string& name);

}  // namespace ow::daemon::routes
