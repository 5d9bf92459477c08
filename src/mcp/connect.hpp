// Bringing an MCP server up: starting its transport, the initialize handshake, the tool catalog
// and the resource count, and the manual reconnect that publishes them on the handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/mcp_server.hpp"
#include "launch_approvals/launch_approvals.hpp"
#include "mcp/server_handle.hpp"
#include "rt/task.hpp"

namespace ow::mcp {

inline constexpr std::chrono::seconds kInitializeTimeout{30};
inline constexpr std::chrono::seconds kCatalogTimeout{30};
inline constexpr std::chrono::seconds kResourceCountTimeout{30};
inline constexpr std::string_view kNotApprovedText = "project-defined command not approved";

// HOME, PATH, LANG, TMPDIR unless the configuration lists its own (even an empty list).
std::vector<std::string> resolve_pass_env(const std::optional<std::vector<std::string>>& configured);
// (name, value) of each listed name that is set here, values byte for byte.
std::vector<std::pair<std::string, std::string>> collect_passthrough_env(const std::vector<std::string>& names);
// "NAME=value" entries of the child's environment: the pass-through pairs, then `env`.
std::vector<std::string> stdio_child_environment(const config::McpStdioTransport& stdio);
// <session dir>/__mcp_{server}.log
std::filesystem::path stderr_log_path(const std::filesystem::path& session_dir, std::string_view server);
// Hex SHA-256 of the compact JSON {"command","args","env","pass_env"} as configured: what an
// approval of a project-defined server is recorded for.
std::string stdio_launch_digest(const config::McpStdioTransport& stdio);

// Decides whether a project-defined server may be started.
class LaunchGate {
 public:
  virtual ~LaunchGate() = default;
  virtual bool approved(std::string_view server, std::string_view digest) const = 0;
};
// Approved by the project's launch-approvals store; an unreadable store approves nothing.
std::shared_ptr<const LaunchGate> store_launch_gate(launch_approvals::LaunchApprovalStore store);

struct ChildStart {
  ChildTransport transport;
  pid_t pid = 0;
};
// Spawns the stdio child in its own process group, capturing its standard error into the log.
std::expected<ChildStart, ConnectError> build_stdio_transport(const std::string& server,
                                                              const config::McpServerConfig& config,
                                                              const std::filesystem::path& session_dir);

// Transport and handshake; the handle is read, never changed. A project-defined server starts
// only when `gate` approves its launch digest.
rt::Task<std::expected<RunningTransport, ConnectError>> connect_server(std::shared_ptr<McpServerHandle> handle,
                                                                      std::shared_ptr<const LaunchGate> gate);
// Every page of tools/list under one 30 s bound.
rt::Task<std::expected<std::vector<core::ToolDefinition>, std::string>> fetch_tool_catalog(Peer peer);
// The first page of resources/list, under 30 s.
rt::Task<std::expected<std::uint32_t, std::string>> fetch_resource_count(Peer peer);

class McpLifecycleObserver {
 public:
  virtual ~McpLifecycleObserver() = default;
  virtual rt::Task<void> on_connected(std::string server, TransportKind kind, std::uint32_t tools,
                                      std::uint32_t resources) = 0;
  virtual rt::Task<void> on_disconnected(std::string server, TransportKind kind, std::string reason) = 0;
  virtual rt::Task<void> on_reconnecting(std::string server, TransportKind kind, std::uint32_t attempt,
                                         std::uint64_t next_retry_ms) = 0;
  virtual rt::Task<void> on_catalog_refreshed(std::string server, TransportKind kind) = 0;
  virtual rt::Task<void> on_disabled(std::string server, TransportKind kind, std::string reason) = 0;
};

struct ManualReconnectOutcome {
  enum class Kind { connected, failed, superseded };
  Kind kind = Kind::superseded;
  std::string reason;   // for failed
};

// A new generation and a connection now; see the handle for what is published.
rt::Task<ManualReconnectOutcome> manual_reconnect(std::shared_ptr<McpServerHandle> handle,
                                                  std::shared_ptr<McpLifecycleObserver> observer,
                                                  std::shared_ptr<const LaunchGate> gate);

// A new generation (ending the server's supervisor and keepalive), the transport closed and
// the handle Disabled with `reason`. No observer is told; the caller reports the change.
rt::Task<DisableOutcome> disable_server(std::shared_ptr<McpServerHandle> handle, std::string reason);

}  // namespace ow::mcp
