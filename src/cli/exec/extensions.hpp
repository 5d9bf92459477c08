// What an exec run uses of the subsystems that come later: hooks, MCP servers and the waits of
// the drain's shutdown. Each is one interface with an inert implementation that behaves as
// "none configured" and never drops policy silently; the subsystem's own implementation
// replaces it.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/exec/types.hpp"
#include "daemon/serve/launch_helpers.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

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

class ExecMcpConnector {
 public:
  virtual ~ExecMcpConnector() = default;
  // Connects every enabled configured server once; returns the names that are connected.
  virtual rt::Task<std::vector<std::string>> connect_enabled(std::map<std::string, bool> servers) const = 0;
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

// The hook files (an unapproved project one fails closed: its pre-tool hooks may be policy), MCP servers that never
// connect, nothing pending at shutdown.
ExecExtensions inert_exec_extensions();

}  // namespace ow::cli::exec
