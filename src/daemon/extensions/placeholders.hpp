// Placeholders of configured MCP servers and the task that connects a new one: every placeholder
// gets a flag that turns true once the daemon shuts down; a connect task connects its server,
// publishes again once it is connected and hands it to its supervisor (or disables a stdio
// server that failed and may not restart).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/effective_config.hpp"
#include "config/mcp_server.hpp"
#include "core/ids/session_id.hpp"
#include "mcp/connect.hpp"
#include "mcp/server_handle.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::extension_publication {

inline constexpr std::string_view kStdioNoRestartReason = "stdio transport failed; automatic restarts are disabled";

// A flag that turns true once, at the first change of `shutdown` after this call (a new value or
// its sender going away). One detached task watches it; the flag outlives any placeholder.
std::shared_ptr<const std::atomic<bool>> spawn_shutdown_bool_bridge(const rt::watch::Sender<bool>& shutdown);

// The session directory the server logs into and the session header it sends (the session's id
// when the configuration sends one).
struct PlaceholderSession {
  std::filesystem::path session_dir;
  std::optional<std::string> session_header;
};
PlaceholderSession placeholder_session(const std::filesystem::path& sessions_dir, const core::SessionId& session,
                                       const config::Config& config);

// A handle before its first connection: disconnected when enabled, disabled otherwise.
std::shared_ptr<mcp::McpServerHandle> mcp_placeholder_for_session_with_enabled(
    const std::string& server, const config::McpServerConfig& entry, const std::filesystem::path& sessions_dir,
    const core::SessionId& session, const config::Config& config, bool enabled);
// Enabled as the entry's `default_enabled` says.
std::shared_ptr<mcp::McpServerHandle> mcp_placeholder_for_session(const std::string& server,
                                                                  const config::McpServerConfig& entry,
                                                                  const std::filesystem::path& sessions_dir,
                                                                  const core::SessionId& session,
                                                                  const config::Config& config);

// Decides whether a project-defined stdio server may start, asking the developer when it must:
// the gate to connect with, or none when the launch was refused. The daemon installs its own;
// without one a project-defined server is never started.
using LaunchApproval = std::function<rt::Task<std::optional<std::shared_ptr<const mcp::LaunchGate>>>(
    std::shared_ptr<state::AppState>, std::shared_ptr<mcp::McpServerHandle>)>;
void install_launch_approval(LaunchApproval approval);
// The gate a connection of `handle` runs through: null for a server that needs no approval,
// none when the developer refused a project-defined command (the caller disables the server).
rt::Task<std::optional<std::shared_ptr<const mcp::LaunchGate>>> launch_gate_for(std::shared_ptr<state::AppState> state,
                                                                                std::shared_ptr<mcp::McpServerHandle> handle);

// What follows a `manual_reconnect` of the server, for the connect task and the routes that
// reconnect or enable a server: Superseded leaves the handle to whoever moved it on; Failed
// disables a stdio server whose restart policy allows no restart with `single_shot_reason`;
// anything else gets a supervisor (and its keepalive) for the handle's current generation, which
// reconnects through `gate` as the first connection did.
enum class SupervisionStart : std::uint8_t { none, supervisor, disabled };
rt::Task<SupervisionStart> start_supervision(std::shared_ptr<state::AppState> state,
                                             std::shared_ptr<mcp::McpServerHandle> handle,
                                             mcp::ManualReconnectOutcome outcome,
                                             std::shared_ptr<mcp::McpLifecycleObserver> observer,
                                             std::shared_ptr<const mcp::LaunchGate> gate,
                                             std::string single_shot_reason = std::string(kStdioNoRestartReason));

// What one connect task did, for its callers and tests.
struct ConnectTaskOutcome {
  bool connected = false;
  // Why a connection that was tried did not reach Connected (none when it did, or when a
  // refused project launch was never tried).
  std::optional<std::string> not_connected_reason;
  bool republished = false;
  bool supervised = false;
  bool disabled = false;
};

// The connection of one new or replaced, enabled server (see the header comment).
rt::Task<ConnectTaskOutcome> connect_placeholder(std::shared_ptr<state::AppState> state,
                                                 std::shared_ptr<mcp::McpServerHandle> handle);
// The same, detached.
void spawn_connect_task(std::shared_ptr<state::AppState> state, std::shared_ptr<mcp::McpServerHandle> handle);

}  // namespace ow::daemon::extension_publication
