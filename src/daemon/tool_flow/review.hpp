// The permission prompt's summary of a tool_flow call, for the agent loop's question; kept apart
// from the tool's header so that the permission gate includes no more than it uses.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "config/daemon.hpp"

namespace ow::daemon::tool_flow {

// "{alias} ({name}), ... | timeout: {}s cap, {} calls max"; none when the input does not parse.
std::optional<std::string> review_payload(const boost::json::value& input, const config::ToolFlowConfig& settings);

}  // namespace ow::daemon::tool_flow
