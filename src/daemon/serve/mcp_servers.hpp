// The session daemon's MCP servers: one handle per configured server made at start-up and on
// resume, the start-up connection of each enabled server, the question before a
// project-defined command first runs and the teardown.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "config/mcp_server.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/session_resume/rebuild_services.hpp"
#include "rt/task.hpp"

namespace ow::mcp {
class McpServerHandle;
class McpLifecycleObserver;
class LaunchGate;
struct ManualReconnectOutcome;
}

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::serve {

// The servers' four status events (connected, disconnected, reconnecting, disabled) into an event
// stream and nothing else; without a sender they go nowhere.
std::shared_ptr<mcp::McpLifecycleObserver> event_stream_mcp_observer(std::optional<dispatch::ScopedEventSender> events);

// The restore's placeholders over the application state: real handles, published into
// `services.mcp_handles` with the registry's view of them.
std::shared_ptr<session_resume::McpPlaceholders> app_state_mcp_placeholders(std::shared_ptr<state::AppState> state);

// "Start the MCP server '{name}' from the project configuration? It runs `{command line}` with
// your rights." with the command line cut at 200 characters.
std::string mcp_launch_question(const std::string& server, const config::McpStdioTransport& stdio);

// True when the server may run: it is not project-defined, the store approves its launch, or
// the developer answers yes (the approval is then saved). No time limit; shutdown withdraws.
rt::Task<bool> ask_mcp_launch_approval(std::shared_ptr<state::AppState> state,
                                       std::shared_ptr<mcp::McpServerHandle> server);

// Spawns the start-up connection of every enabled server; returns how many were spawned.
std::size_t spawn_mcp_startup_connections(const std::shared_ptr<state::AppState>& state);

// Ends every server's tasks and closes its transport, all within 5 s; returns the server count.
rt::Task<std::size_t> shutdown_mcp_servers(std::shared_ptr<state::AppState> state);

}  // namespace ow::daemon::serve
