// What an exec run uses of its extensions: hooks, MCP servers and the waits of the drain's
// shutdown. Each is one interface, so that tests can put their own in; the waits are inert
// (nothing is pending at shutdown) and never drop policy silently.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/exec/types.hpp"
#include "config/mcp_server.hpp"
#include "core/tool/tool.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/serve/launch_helpers.hpp"
#include "rt/clock.hpp"
#include "mcp/server_handle.hpp"
#include "rt/task.hpp"

namespace ow::mcp {
class McpServerHandle;
}

namespace ow::cli::exec {

class ExecHookLoader {
 public:
  virtual ~ExecHookLoader() = default;
  // The dispatcher for the run from the global and project hook files; a HookLoad error when
  // they cannot be honoured. `project_root` keys the project's launch approvals.
  virtual std::expected<daemon::StartupHooks, ExecError> load(const std::optional<std::filesystem::path>& global_dir,
                                                              const std::filesystem::path& project_root,
                                                              const std::filesystem::path& project_config_dir) const = 0;
};

// The MCP servers a run connected; closed when the run ends.
class ExecMcpSession {
 public:
  virtual ~ExecMcpSession() = default;
  // (synthetic name, tool) of every connected server's unblocked tools, servers in name order.
  virtual std::vector<std::pair<std::string, std::shared_ptr<core::Tool>>> tools() const = 0;
  virtual std::vector<std::string> connected_servers() const = 0;
  // The handle of every configured server, connected or not, for the resource tools.
  virtual std::vector<std::shared_ptr<mcp::McpServerHandle>> server_handles() const { return {}; }
  // Every server closed, each within 5 s.
  virtual rt::Task<void> close() = 0;
};

struct ExecMcpRequest {
  std::map<std::string, config::McpServerConfig> servers;   // the configured ones; disabled ones stay off
  std::filesystem::path session_dir;                        // where the servers' stderr logs go
  std::filesystem::path project_root;                       // keys the project's launch approvals
  std::optional<std::filesystem::path> approvals_config_dir;
  std::optional<daemon::dispatch::ScopedEventSender> events;   // the servers' status events
  // The handles to connect, by server name; a server without one gets a handle of its own.
  std::map<std::string, std::shared_ptr<mcp::McpServerHandle>> placeholders;
};

struct ExecMcpConnected {
  std::shared_ptr<ExecMcpSession> session;
  std::vector<std::string> warnings;   // one line per server that did not connect
};

class ExecMcpConnector {
 public:
  virtual ~ExecMcpConnector() = default;
  // Connects every enabled configured server once.
  virtual rt::Task<ExecMcpConnected> connect_enabled(ExecMcpRequest request) const = 0;
};

class ExecDrainWaits {
 public:
  virtual ~ExecDrainWaits() = default;
  // Plugin invocations in flight, sub-agent finalizations and surface admission, each waited
  // for until `deadline` (plugins without one); the failures' texts.
  virtual rt::Task<std::vector<std::string>> settle(rt::Instant deadline) const = 0;
};

struct ExecExtensions {
  std::shared_ptr<const ExecHookLoader> hooks;
  std::shared_ptr<const ExecMcpConnector> mcp;
  std::shared_ptr<const ExecDrainWaits> drain_waits;
};

// The hook files (an unapproved project one fails closed: its pre-tool hooks may be policy), the
// configured MCP servers over stdio (a project-defined one only when approved), nothing pending
// at shutdown.
ExecExtensions default_exec_extensions();

}  // namespace ow::cli::exec
