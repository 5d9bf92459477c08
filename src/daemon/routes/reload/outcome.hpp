// Small decisions a reload makes about what changed: whether two MCP server maps are the same,
// whether a tool-loading policy changed, and the announcement of a permission-monitor change.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/mcp_server.hpp"
#include "core/event/daemon_event.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes::config_reload {

// Same servers under the same names, each unchanged by `classify_mcp_config_change`.
bool mcp_server_maps_equivalent(const std::map<std::string, config::McpServerConfig>& previous,
                                const std::map<std::string, config::McpServerConfig>& next);

// Order counts: the same names in another order are a change.
bool tool_loading_policy_changed(std::uint8_t previous_mode, std::uint8_t next_mode,
                                 const std::vector<std::string>& previous_tools, const std::vector<std::string>& next_tools);

// Starts the classifier's denial run afresh and offers the event; nothing without an event.
void emit_permission_monitor_switch_event(const state::AppState& app, std::optional<core::DaemonEvent> event);

}  // namespace ow::daemon::routes::config_reload
