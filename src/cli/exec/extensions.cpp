#include "cli/exec/extensions.hpp"

#include <chrono>

#include "base/log/log.hpp"
#include "core/event/daemon_event.hpp"
#include "daemon/serve/mcp_servers.hpp"
#include "launch_approvals/launch_approvals.hpp"
#include "mcp/connect.hpp"
#include "mcp/tool_adapter.hpp"
#include "rt/rt.hpp"
#include "rt/timeout.hpp"

namespace ow::cli::exec {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kExtensionsTarget = "ostrawind_cli::exec::tools_extensions";

// The global hook file loads; a project one only when the developer approved its bytes in an
// interactive session, since a headless run cannot ask.
class FileHookLoader final : public ExecHookLoader {
 public:
  std::expected<daemon::StartupHooks, ExecError> load(const std::optional<fs::path>& global_dir,
                                                      const fs::path& project_root,
                                                      const fs::path& project_config_dir) const override {
    auto loaded = daemon::load_headless_hooks(global_dir, project_root, project_config_dir / "hooks.json",
                                              daemon::resolve_effective_global_config_dir(global_dir));
    if (!loaded) return std::unexpected(ExecError(ExecError::Kind::HookLoad, std::move(loaded.error())));
    return std::move(*loaded);
  }
};

// An exec run's servers: connected once each, never supervised, closed when the run ends.
class StdioExecMcpSession final : public ExecMcpSession {
 public:
  std::vector<std::shared_ptr<mcp::McpServerHandle>> handles;   // in server-name order
  std::vector<std::shared_ptr<mcp::McpServerHandle>> configured;   // also those that did not connect

  std::vector<std::pair<std::string, std::shared_ptr<core::Tool>>> tools() const override {
    std::vector<std::pair<std::string, std::shared_ptr<core::Tool>>> out;
    for (const auto& handle : handles)
      for (auto& named : mcp::make_tool_adapters_with_names(handle)) out.push_back(std::move(named));
    return out;
  }
  std::vector<std::shared_ptr<mcp::McpServerHandle>> server_handles() const override { return configured; }
  std::vector<std::string> connected_servers() const override {
    std::vector<std::string> names;
    for (const auto& handle : handles) names.push_back(handle->server_name());
    return names;
  }
  rt::Task<void> close() override {
    std::vector<rt::JoinHandle<void>> closing;
    for (const auto& handle : std::exchange(handles, {})) {
      closing.push_back(rt::spawn(
          [](std::shared_ptr<mcp::McpServerHandle> h) -> rt::Task<void> {
            h->cancel_supervisor();
            rt::Task<mcp::DisconnectOutcome> closing_task = mcp::shut_down_holding(h);
            auto closed = co_await rt::timeout(std::chrono::seconds(5), std::move(closing_task));
            if (!closed)
              OW_LOG_WARN(kExtensionsTarget, "exec MCP server did not close within 5s", {"server", h->server_name()});
          }(handle),
          "exec-mcp-close"));
    }
    for (auto& c : closing) (void)co_await c.join();
  }
};

std::string not_started_line(const std::string& name, std::string_view why) {
  return "Warning: MCP server '" + name + "' not started: " + std::string(why) +
         "; approve it in an interactive session";
}

class StdioMcpConnector final : public ExecMcpConnector {
 public:
  rt::Task<ExecMcpConnected> connect_enabled(ExecMcpRequest request) const override {
    ExecMcpConnected out;
    auto session = std::make_shared<StdioExecMcpSession>();
    out.session = session;
    std::shared_ptr<const mcp::LaunchGate> gate;
    bool any_project_defined = false;
    for (const auto& entry : request.servers) any_project_defined |= entry.second.default_enabled && entry.second.project_defined;
    if (any_project_defined && request.approvals_config_dir) {
      auto store = launch_approvals::LaunchApprovalStore::for_project(*request.approvals_config_dir, request.project_root);
      if (store) gate = mcp::store_launch_gate(std::move(*store));
    }
    auto observer = daemon::serve::event_stream_mcp_observer(request.events);
    std::vector<std::pair<std::shared_ptr<mcp::McpServerHandle>, rt::JoinHandle<mcp::ManualReconnectOutcome>>> pending;
    for (const auto& [name, server] : request.servers) {
      const auto given = request.placeholders.find(name);
      if (!server.default_enabled) {
        session->configured.push_back(given != request.placeholders.end()
                                          ? given->second
                                          : mcp::placeholder_disabled_with_session(name, server, request.session_dir, std::nullopt));
        continue;
      }
      auto handle = given != request.placeholders.end() ? given->second
                                                        : mcp::placeholder_disconnected(name, server, request.session_dir);
      session->configured.push_back(handle);
      pending.emplace_back(handle, rt::spawn(mcp::manual_reconnect(handle, observer, gate), "exec-mcp-connect"));
    }
    for (auto& [handle, connecting] : pending) {
      auto joined = co_await connecting.join();
      if (joined && joined->kind == mcp::ManualReconnectOutcome::Kind::connected) {
        session->handles.push_back(handle);
        continue;
      }
      const std::string reason = joined ? joined->reason : std::string("the connection task ended abnormally");
      OW_LOG_INFO(kExtensionsTarget, "exec MCP reconnect did not reach Connected", {"server", handle->server_name()},
                  {"reason", reason});
      const std::string refused = "reconnect failed: failed to spawn child process: " + std::string(mcp::kNotApprovedText);
      out.warnings.push_back(reason == refused ? not_started_line(handle->server_name(), mcp::kNotApprovedText)
                                               : "Warning: MCP server '" + handle->server_name() +
                                                     "' did not connect: " + reason);
    }
    co_return out;
  }
};

class InertDrainWaits final : public ExecDrainWaits {
 public:
  rt::Task<std::vector<std::string>> settle(rt::Instant) const override { co_return std::vector<std::string>{}; }
};

}  // namespace

ExecExtensions default_exec_extensions() {
  return {std::make_shared<FileHookLoader>(), std::make_shared<StdioMcpConnector>(), std::make_shared<InertDrainWaits>()};
}

}  // namespace ow::cli::exec
