// What the model and facet switches read off the session alike: the active model's configured
// entry, the history tail an edit-format change reads and the written form request-option
// assignments are compared by.
#pragma once

#include <string>
#include <vector>

#include "config/effective_config.hpp"
#include "core/message/message.hpp"
#include "core/options/request_option_assignments.hpp"

namespace ow::daemon::session_switch {

// The configured entry of that name; an entry carrying only the name when none is configured.
config::ModelConfig active_model_config(const config::Config& config, const std::string& name);
// The entries after the newest context clearing or compaction boundary.
std::vector<core::Message> history_tail(const std::vector<core::Message>& log);
// Assignments by their written form: one replayed from the log reads back as an open value.
std::string assignments_text(const core::RequestOptionAssignmentMap& map);

}  // namespace ow::daemon::session_switch
