// What the model and facet routes share: the refusal body, the durable-state refusal, the
// active model's configured entry, the history tail an edit-format change reads and the written
// form assignments are compared by.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/effective_config.hpp"
#include "core/message/message.hpp"
#include "core/options/request_option_assignments.hpp"
#include "httpd/message.hpp"

namespace ow::daemon::routes {

inline constexpr std::string_view kModelRouteTarget = "ostrawind_daemon::routes::model";

// The status and an `ErrorBody` with `retry_after_seconds` absent.
httpd::Response option_error(int status, std::string code, std::string message);
// 503 "durable_state_inconsistent".
httpd::Response durable_state_inconsistent_answer();
// The configured entry of that name; an entry carrying only the name when none is configured.
config::ModelConfig active_model_config(const config::Config& config, const std::string& name);
// The entries after the newest context clearing or compaction boundary.
std::vector<core::Message> history_tail(const std::vector<core::Message>& log);
// Assignments by their written form: one replayed from the log reads back as an open value.
std::string assignments_text(const core::RequestOptionAssignmentMap& map);

}  // namespace ow::daemon::routes
