// The "MCP Lifecycle" reminder: the model is told when an MCP server it may have used comes back,
// goes away or stops offering some tools. A reminder made while tool calls still wait for their
// results is parked in the pending daemon message queue; a second reconnect notice is not written
// while the first one has not reached a user prompt yet. Sends no event: the MCP server events
// belong to the callers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/message/system_reminder.hpp"
#include "daemon/history_callers/history_callers.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::system_reminders {

enum class McpLifecycleTransition : std::uint8_t { enabled, disabled, reconnected, catalog_shrank };
using history_callers::McpLifecycleReminderOutcome;

// The reason and body the transition selects; `tool_names` empty: "its tools".
core::SystemReminder mcp_lifecycle_reminder(std::string_view server_name, std::span<const std::string> tool_names,
                                            McpLifecycleTransition transition);

rt::Task<McpLifecycleReminderOutcome> append_mcp_lifecycle_reminder(std::shared_ptr<state::AppState> app,
                                                                    std::string server_name,
                                                                    std::vector<std::string> tool_names,
                                                                    McpLifecycleTransition transition);

}  // namespace ow::daemon::system_reminders
