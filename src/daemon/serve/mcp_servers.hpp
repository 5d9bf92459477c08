// The session daemon's MCP servers: one handle per configured server made at start-up and on
// resume, the start-up connection task of each enabled server, the question before a
// project-defined command first runs, the publication of the servers' tools and the teardown.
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

inline constexpr std::string_view kStdioNoRestartReason = "stdio transport failed; automatic restarts are disabled";

// The servers' four status events (connected, disconnected, reconnecting, disabled) into an event
// stream; without a sender they go nowhere.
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

// Rebuilds the session's tool registry from the handles' current statuses, installs it, hands
// the MCP tool names to the facets and republishes the capability catalog.
rt::Task<void> publish_mcp_change(std::shared_ptr<state::AppState> state);

// What follows a `manual_reconnect` of the server, for the start-up task and the routes that
// reconnect or enable a server: Connected gets a supervisor (and its keepalive) for the new
// generation; Failed disables a stdio server whose restart policy allows no restart with
// `single_shot_reason`, and hands every other one to a supervisor, which runs the reconnect
// cadence; Superseded leaves the handle to whoever moved it on. The supervisor reconnects
// through `gate`, as the first connection did.
rt::Task<void> start_supervision(std::shared_ptr<state::AppState> state, std::shared_ptr<mcp::McpServerHandle> handle,
                                 mcp::ManualReconnectOutcome outcome, std::shared_ptr<mcp::McpLifecycleObserver> observer,
                                 std::shared_ptr<const mcp::LaunchGate> gate,
                                 std::string single_shot_reason = std::string(kStdioNoRestartReason));

// The daemon's observer of the servers' lifecycle: the status events into the event stream, and
// a republication of the session's tools when a supervisor refreshed a server's catalog.
std::shared_ptr<mcp::McpLifecycleObserver> daemon_mcp_observer(std::shared_ptr<state::AppState> state);

// Spawns the start-up connection of every enabled server; returns how many were spawned.
std::size_t spawn_mcp_startup_connections(const std::shared_ptr<state::AppState>& state);

// Ends every server's tasks and closes its transport, all within 5 s; returns the server count.
rt::Task<std::size_t> shutdown_mcp_servers(std::shared_ptr<state::AppState> state);

}  // namespace ow::daemon::serve
