// Keeping a connected MCP server connected: the supervisor that watches one handle generation,
// reconnects it on a fixed back-off and disables it when it will not come back; the keepalive
// that pings an idle server; and the generation-guarded steps they share with the daemon.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "mcp/connect.hpp"
#include "mcp/oauth/error.hpp"
#include "mcp/server_handle.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::mcp {

inline constexpr std::array<std::uint64_t, 7> kReconnectBackoffMs{5000, 10000, 30000, 60000, 120000, 240000, 300000};
inline constexpr std::uint64_t kReconnectBackoffCapMs = 300000;
inline constexpr std::uint32_t kHttpMaxReconnectAttempts = 7;
inline constexpr std::chrono::seconds kHealthGateInterval{60};
inline constexpr std::chrono::seconds kStdioStatusPollInterval{60};
inline constexpr std::chrono::seconds kHealthProbeTimeout{30};
inline constexpr std::chrono::seconds kRetireTimeout{5};
inline constexpr std::chrono::milliseconds kRotationDrainPoll{250};
inline constexpr std::string_view kSingleShotReason = "stdio transport is single-shot; no auto-reconnect available";

// The delay before an attempt at back-off `index`; the cap past the table's end.
std::uint64_t reconnect_delay_ms(std::size_t index);
// How long a token rotation waits for tool calls in flight: the data-plane time-out plus 5 s,
// at most a day.
std::uint64_t rotation_drain_cap_secs(std::uint64_t data_plane_timeout_secs);
std::uint64_t rotation_drain_cap_secs(const McpServerHandle& handle);

// Makes one new connection of the handle's server: transport and handshake.
using Connector =
    std::function<rt::Task<std::expected<RunningTransport, ConnectError>>(std::shared_ptr<McpServerHandle>)>;
// connect_server with `gate`.
Connector gated_connector(std::shared_ptr<const LaunchGate> gate);

struct KeepaliveDriver {
  std::uint64_t idle_interval_ms = 120000;
  std::chrono::seconds ping_timeout{30};
  std::chrono::seconds recheck{5};
  std::uint64_t now_ms() const { return process_clock_ms(); }
};

struct SupervisorContext {
  Connector connect;
  // The daemon's shutdown signal; a dropped sender counts as shutdown.
  rt::watch::Receiver<bool> shutdown;
  KeepaliveDriver keepalive;
  bool start_keepalive = true;
  // The gate cycle's token check: true asks for a rotation. Unset, an HTTP server configured
  // for OAuth checks its stored token's lifetime (oauth_token_check) and every other server
  // goes on with the probe.
  std::function<rt::Task<bool>(std::shared_ptr<McpServerHandle>)> token_check;
  // The refresh a rotation starts with. Unset, the stored credentials are refreshed.
  std::function<rt::Task<std::expected<void, oauth::McpOAuthError>>(std::shared_ptr<McpServerHandle>)> refresh;
};

// The token check of an OAuth server: true when its stored token has less than 300 s left.
// An unknown lifetime or a failed check never rotates.
rt::Task<bool> oauth_token_check(std::shared_ptr<McpServerHandle> handle);

// The supervisor of `generation`: runs until that generation is no longer current, the daemon
// shuts down or the server is disabled. Spawn it detached.
rt::Task<void> auto_reconnect_loop(std::shared_ptr<McpServerHandle> handle,
                                   std::shared_ptr<McpLifecycleObserver> observer, std::uint64_t generation,
                                   SupervisorContext context);

// One liveness check over tools/list: true when alive, false when this probe moved the handle
// from Connected to Disconnected.
rt::Task<bool> health_probe(std::shared_ptr<McpServerHandle> handle, std::uint64_t generation);
// Connected becomes Disconnected(reason) when `generation` is current; true when it applied.
rt::Task<bool> mark_disconnected_if_connected(std::shared_ptr<McpServerHandle> handle, std::uint64_t generation,
                                              std::string reason);
// Takes the slot's transport and closes it within 5 s; true when the caller is superseded.
rt::Task<bool> retire_transport_if_current(std::shared_ptr<McpServerHandle> handle, std::uint64_t generation);

// Pings the server after two minutes without a sign of life, never while a tool call runs.
rt::Task<void> keepalive_loop_with_driver(std::shared_ptr<McpServerHandle> handle, std::uint64_t generation,
                                          rt::watch::Receiver<bool> shutdown, KeepaliveDriver driver);
// One keepalive ping through the slot's transport.
rt::Task<void> ping_via_handle(std::shared_ptr<McpServerHandle> handle, std::uint64_t generation,
                               KeepaliveDriver driver = {});

}  // namespace ow::mcp
