#include "daemon/extensions/placeholders.hpp"

#include <mutex>

#include "base/log/log.hpp"
#include "daemon/extensions/observer.hpp"
#include "daemon/extensions/publication.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/state/app_state.hpp"
#include "mcp/lifecycle.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::extension_publication {

namespace {

std::mutex hooks_mutex;
LaunchApproval launch_approval;

LaunchApproval installed_launch_approval() {
  std::lock_guard lock(hooks_mutex);
  return launch_approval;
}

}  // namespace

void install_launch_approval(LaunchApproval approval) {
  std::lock_guard lock(hooks_mutex);
  launch_approval = std::move(approval);
}

rt::Task<std::optional<std::shared_ptr<const mcp::LaunchGate>>> launch_gate_for(std::shared_ptr<state::AppState> state,
                                                                                std::shared_ptr<mcp::McpServerHandle> handle) {
  const config::McpServerConfig& cfg = handle->config();
  if (!std::holds_alternative<config::McpStdioTransport>(cfg.transport.v) || !cfg.project_defined)
    co_return std::optional<std::shared_ptr<const mcp::LaunchGate>>(std::shared_ptr<const mcp::LaunchGate>());
  LaunchApproval ask = installed_launch_approval();
  if (!ask) co_return std::nullopt;
  rt::Task<std::optional<std::shared_ptr<const mcp::LaunchGate>>> asking = ask(std::move(state), std::move(handle));
  co_return co_await std::move(asking);
}

std::shared_ptr<const std::atomic<bool>> spawn_shutdown_bool_bridge(const rt::watch::Sender<bool>& shutdown) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  rt::watch::Receiver<bool> watching = shutdown.subscribe();
  rt::spawn(
      [](rt::watch::Receiver<bool> rx, std::shared_ptr<std::atomic<bool>> out) -> rt::Task<void> {
        (void)co_await rx.changed();   // a new value, or the sender gone
        out->store(true);
      }(std::move(watching), flag),
      "mcp-shutdown-bridge");
  return flag;
}

PlaceholderSession placeholder_session(const std::filesystem::path& sessions_dir, const core::SessionId& session,
                                       const config::Config& config) {
  PlaceholderSession out;
  out.session_dir = history::session_dir(sessions_dir, session);
  if (config.send_session_header()) out.session_header = std::string(session.as_str());
  return out;
}

std::shared_ptr<mcp::McpServerHandle> mcp_placeholder_for_session_with_enabled(
    const std::string& server, const config::McpServerConfig& entry, const std::filesystem::path& sessions_dir,
    const core::SessionId& session, const config::Config& config, bool enabled) {
  PlaceholderSession where = placeholder_session(sessions_dir, session, config);
  return enabled ? mcp::placeholder_disconnected_with_session(server, entry, std::move(where.session_dir),
                                                              std::move(where.session_header))
                 : mcp::placeholder_disabled_with_session(server, entry, std::move(where.session_dir),
                                                          std::move(where.session_header));
}

std::shared_ptr<mcp::McpServerHandle> mcp_placeholder_for_session(const std::string& server,
                                                                  const config::McpServerConfig& entry,
                                                                  const std::filesystem::path& sessions_dir,
                                                                  const core::SessionId& session,
                                                                  const config::Config& config) {
  return mcp_placeholder_for_session_with_enabled(server, entry, sessions_dir, session, config, entry.default_enabled);
}

rt::Task<ConnectTaskOutcome> connect_placeholder(std::shared_ptr<state::AppState> state,
                                                 std::shared_ptr<mcp::McpServerHandle> handle) {
  ConnectTaskOutcome out;
  // 1.
  auto observer = std::make_shared<DaemonMcpObserver>(state);
  const config::McpServerConfig& cfg = handle->config();
  const auto* stdio = std::get_if<config::McpStdioTransport>(&cfg.transport.v);

  // A project's own command runs only once the developer approved it.
  std::shared_ptr<const mcp::LaunchGate> gate;
  if (stdio && cfg.project_defined) {
    rt::Task<std::optional<std::shared_ptr<const mcp::LaunchGate>>> asking = launch_gate_for(state, handle);
    std::optional<std::shared_ptr<const mcp::LaunchGate>> approved = co_await std::move(asking);
    if (!approved) {
      rt::Task<mcp::DisableOutcome> disabling = mcp::disable_server(handle, std::string(mcp::kNotApprovedText));
      if (co_await std::move(disabling) == mcp::DisableOutcome::applied) {
        co_await observer->on_disabled(handle->server_name(), handle->kind(), std::string(mcp::kNotApprovedText));
      }
      out.disabled = true;
      co_return out;
    }
    gate = std::move(*approved);
  }

  // 2-3.
  rt::Task<mcp::ManualReconnectOutcome> connecting = mcp::manual_reconnect(handle, observer, gate);
  const mcp::ManualReconnectOutcome outcome = co_await std::move(connecting);
  const mcp::ServerStatus status = co_await handle->status();
  out.connected = status.connected();

  // 4.
  if (out.connected) {
    co_await publish_mcp_change_boxed(state);
    out.republished = true;
  } else {
    OW_LOG_DEBUG(kTarget, "MCP server connect did not reach Connected", {"server", handle->server_name()},
                 {"reason", outcome.reason});
    out.not_connected_reason = outcome.reason;
  }

  // 5-6.
  rt::Task<SupervisionStart> supervising = start_supervision(state, handle, outcome, observer, std::move(gate));
  const SupervisionStart started = co_await std::move(supervising);
  out.supervised = started == SupervisionStart::supervisor;
  out.disabled = started == SupervisionStart::disabled;
  co_return out;
}

rt::Task<SupervisionStart> start_supervision(std::shared_ptr<state::AppState> state,
                                             std::shared_ptr<mcp::McpServerHandle> handle,
                                             mcp::ManualReconnectOutcome outcome,
                                             std::shared_ptr<mcp::McpLifecycleObserver> observer,
                                             std::shared_ptr<const mcp::LaunchGate> gate,
                                             std::string single_shot_reason) {
  using Kind = mcp::ManualReconnectOutcome::Kind;
  if (outcome.kind == Kind::superseded) co_return SupervisionStart::none;
  const config::McpServerConfig& cfg = handle->config();
  if (outcome.kind == Kind::failed) {
    const auto* stdio = std::get_if<config::McpStdioTransport>(&cfg.transport.v);
    const std::optional<std::uint8_t> restarts = stdio ? stdio->restart_policy.max_attempts() : std::nullopt;
    if (stdio && (!restarts || *restarts == 0)) {
      rt::Task<mcp::DisableOutcome> disabling = mcp::disable_server(handle, single_shot_reason);
      if (co_await std::move(disabling) == mcp::DisableOutcome::applied) {
        OW_LOG_INFO(kTarget, "MCP server disabled", {"server", handle->server_name()}, {"reason", single_shot_reason});
        co_await observer->on_disabled(handle->server_name(), handle->kind(), single_shot_reason);
      }
      co_return SupervisionStart::disabled;
    }
  }
  mcp::SupervisorContext context{mcp::gated_connector(std::move(gate)), state->events.shutdown_receiver, {}, true, {}};
  const std::uint64_t generation = handle->current_generation();
  (void)rt::spawn(mcp::auto_reconnect_loop(handle, std::move(observer), generation, std::move(context)),
                  "mcp-supervisor");
  co_return SupervisionStart::supervisor;
}

void spawn_connect_task(std::shared_ptr<state::AppState> state, std::shared_ptr<mcp::McpServerHandle> handle) {
  rt::spawn(
      [](std::shared_ptr<state::AppState> s, std::shared_ptr<mcp::McpServerHandle> h) -> rt::Task<void> {
        (void)co_await connect_placeholder(std::move(s), std::move(h));
      }(std::move(state), std::move(handle)),
      "mcp-connect");
}

}  // namespace ow::daemon::extension_publication
