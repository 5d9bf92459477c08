#include "daemon/serve/mcp_servers.hpp"

#include <chrono>
#include <vector>

#include "base/log/log.hpp"
#include "core/event/daemon_event.hpp"
#include "core/tool/tool_filters.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/launch_approvals/request_launch_approval.hpp"
#include "daemon/routes/reload/extension_passes.hpp"
#include "daemon/serve/background_tasks.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tool_registry/catalog_projection.hpp"
#include "daemon/tool_registry/registry_services.hpp"
#include "launch_approvals/launch_approvals.hpp"
#include "mcp/connect.hpp"
#include "mcp/tool_adapter.hpp"
#include "rt/rt.hpp"
#include "rt/time.hpp"
#include "rt/timeout.hpp"

namespace ow::daemon::serve {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kStartupTarget = "ostrawind_daemon::foreground::startup_spawns";
constexpr std::string_view kMcpTarget = "ostrawind_daemon::mcp";
constexpr std::size_t kQuestionCommandChars = 200;

tool_registry::McpTransport registry_transport(mcp::TransportKind kind) {
  return kind == mcp::TransportKind::stdio ? tool_registry::McpTransport::stdio : tool_registry::McpTransport::http;
}

tool_registry::McpServerState registry_state(const mcp::ServerStatus& status) {
  switch (status.v.index()) {
    case 0: return tool_registry::McpServerState::connected;
    case 2: return tool_registry::McpServerState::reconnecting;
    case 3: return tool_registry::McpServerState::disabled;
    default: return tool_registry::McpServerState::disconnected;
  }
}

// The registry's view of one handle as it was when published: a connected server offers the
// adapters of its catalog, any other none.
class PublishedMcpServer final : public tool_registry::McpServer {
 public:
  PublishedMcpServer(std::shared_ptr<mcp::McpServerHandle> handle, tool_registry::McpServerStatus status)
      : handle_(std::move(handle)), status_(std::move(status)) {}
  std::vector<std::pair<std::string, std::shared_ptr<core::Tool>>> make_tool_adapters_with_names() const override {
    if (status_.state != tool_registry::McpServerState::connected) return {};
    return mcp::make_tool_adapters_with_names(handle_);
  }
  tool_registry::McpServerStatus status() const override { return status_; }

 private:
  std::shared_ptr<mcp::McpServerHandle> handle_;
  tool_registry::McpServerStatus status_;
};

std::shared_ptr<const tool_registry::McpServer> published_view(const std::shared_ptr<mcp::McpServerHandle>& handle,
                                                                const mcp::ServerStatus& status) {
  tool_registry::McpServerStatus view;
  view.transport = registry_transport(handle->kind());
  view.state = registry_state(status);
  if (status.connected()) {
    std::vector<std::string> names;
    for (const auto& named : mcp::make_tool_adapters_with_names(handle)) names.push_back(named.first);
    view.tool_names = std::move(names);
  }
  return std::make_shared<const PublishedMcpServer>(handle, std::move(view));
}

class AppStateMcpPlaceholders final : public session_resume::McpPlaceholders {
 public:
  explicit AppStateMcpPlaceholders(std::shared_ptr<state::AppState> state) : state_(std::move(state)) {}

  std::vector<std::string> configured_mcp_servers() const override {
    std::vector<std::string> names;
    for (const auto& entry : state_->models.config.load()->config.mcp_servers) names.push_back(entry.first);
    return names;
  }
  bool enabled_by_default(const std::string& server) const override {
    const auto& servers = state_->models.config.load()->config.mcp_servers;
    const auto it = servers.find(server);
    return it == servers.end() || it->second.default_enabled;
  }
  std::shared_ptr<const std::atomic<bool>> spawn_shutdown_bool_bridge() override {
    // The real handles are closed by the teardown itself; the flag only serves the stand-ins.
    return std::make_shared<std::atomic<bool>>(false);
  }
  std::shared_ptr<session_resume::McpServerHandle> mcp_placeholder_for_session_with_enabled(
      const std::string& server, bool enabled, std::shared_ptr<const std::atomic<bool>> shutdown) override {
    const auto& servers = state_->models.config.load()->config.mcp_servers;
    if (const auto it = servers.find(server); it != servers.end()) {
      const config::McpServerConfig& config = it->second;
      std::filesystem::path dir = history::session_dir(state_->sessions_dir(), state_->session_id());
      // Only a streamable HTTP server is sent the session header, and only when the
      // configuration's `daemon.send_session_header` leaves it on.
      std::optional<std::string> session_id;
      if (mcp::transport_kind(config) == mcp::TransportKind::http &&
          state_->models.config.load()->config.send_session_header())
        session_id = std::string(state_->session_id().as_str());
      handles_[server] = enabled ? mcp::placeholder_disconnected_with_session(server, config, std::move(dir), std::move(session_id))
                                 : mcp::placeholder_disabled_with_session(server, config, std::move(dir), std::move(session_id));
    }
    return std::make_shared<session_resume::McpServerHandle>(session_resume::McpServerHandle{
        server, enabled ? session_resume::McpHandleState::disconnected : session_resume::McpHandleState::disabled,
        std::move(shutdown)});
  }
  void publish_mcp_handles(session_resume::McpHandles handles) override {
    state::McpHandleMap published;
    tool_registry::McpServerMap views;
    for (const auto& entry : handles) {
      const auto it = handles_.find(entry.first);
      if (it == handles_.end() || !entry.second) continue;
      const mcp::ServerStatus status =
          entry.second->state == session_resume::McpHandleState::disabled
              ? mcp::ServerStatus{mcp::ServerStatus::Disabled{"server starts disabled (default_enabled: false)"}}
              : mcp::ServerStatus{mcp::ServerStatus::Disconnected{"startup-pending"}};
      views.emplace(entry.first, published_view(it->second, status));
      published.emplace(entry.first, it->second);
    }
    state_->services.mcp_handles.store(std::move(published));
    state_->services.mcp_servers.store(std::move(views));
  }

 private:
  std::shared_ptr<state::AppState> state_;
  std::map<std::string, std::shared_ptr<mcp::McpServerHandle>> handles_;
};

// The four status events into the daemon's event stream.
class DaemonMcpObserver final : public mcp::McpLifecycleObserver {
 public:
  explicit DaemonMcpObserver(std::optional<dispatch::ScopedEventSender> events) : events_(std::move(events)) {}
  rt::Task<void> on_connected(std::string server, mcp::TransportKind kind, std::uint32_t tools,
                              std::uint32_t resources) override {
    core::DaemonEvent event(core::DaemonEvent::McpServerConnected{std::move(server), wire(kind), tools, resources});
    co_await send(std::move(event));
  }
  rt::Task<void> on_disconnected(std::string server, mcp::TransportKind kind, std::string reason) override {
    core::DaemonEvent event(core::DaemonEvent::McpServerDisconnected{std::move(server), wire(kind), std::move(reason)});
    co_await send(std::move(event));
  }
  rt::Task<void> on_reconnecting(std::string server, mcp::TransportKind kind, std::uint32_t attempt,
                                 std::uint64_t next_retry_ms) override {
    core::DaemonEvent event(core::DaemonEvent::McpServerReconnecting{std::move(server), wire(kind), attempt, next_retry_ms});
    co_await send(std::move(event));
  }
  rt::Task<void> on_catalog_refreshed(std::string, mcp::TransportKind) override { co_return; }
  rt::Task<void> on_disabled(std::string server, mcp::TransportKind kind, std::string reason) override {
    core::DaemonEvent event(core::DaemonEvent::McpServerDisabled{std::move(server), wire(kind), std::move(reason)});
    co_await send(std::move(event));
  }

 private:
  static core::McpTransportKind wire(mcp::TransportKind kind) {
    return kind == mcp::TransportKind::stdio ? core::McpTransportKind::stdio : core::McpTransportKind::http;
  }
  rt::Task<void> send(core::DaemonEvent event) {
    if (events_) (void)co_await events_->send(std::move(event));
  }
  std::optional<dispatch::ScopedEventSender> events_;
};

// Approves exactly the launch the developer just approved, saved or not.
class ApprovedLaunchGate final : public mcp::LaunchGate {
 public:
  ApprovedLaunchGate(std::string server, std::string digest) : server_(std::move(server)), digest_(std::move(digest)) {}
  bool approved(std::string_view server, std::string_view digest) const override {
    return server == server_ && digest == digest_;
  }

 private:
  std::string server_;
  std::string digest_;
};

// Cuts after `limit` characters of UTF-8 text, never inside one.
std::string cut_chars(const std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return text.substr(0, i) + "...";
    ++chars;
  }
  return text;
}

rt::Task<void> disable_and_report(std::shared_ptr<state::AppState> state, std::shared_ptr<mcp::McpServerHandle> handle,
                                  std::shared_ptr<DaemonMcpObserver> observer, std::string reason) {
  rt::Task<mcp::DisableOutcome> disabling = mcp::disable_server(handle, reason);
  const mcp::DisableOutcome outcome = co_await std::move(disabling);
  if (outcome != mcp::DisableOutcome::applied) co_return;
  OW_LOG_INFO(kStartupTarget, "MCP server disabled", {"server", handle->server_name()}, {"reason", reason});
  co_await observer->on_disabled(handle->server_name(), handle->kind(), std::move(reason));
  co_await publish_mcp_change(std::move(state));
}

rt::Task<void> mcp_startup_connection(std::shared_ptr<state::AppState> state, std::shared_ptr<mcp::McpServerHandle> handle) {
  // A server that starts disabled waits to be enabled; nothing connects it here.
  const mcp::ServerStatus initial = co_await handle->status();
  if (std::holds_alternative<mcp::ServerStatus::Disabled>(initial.v)) co_return;
  // 1. Give a client up to 2 s to subscribe, so the first events reach someone.
  rt::Clock& clock = rt::current_clock();
  const rt::Instant until = clock.now() + 2s;
  while (state->events.event_broadcast.receiver_count() == 0 && clock.now() < until) co_await rt::sleep(clock, 25ms);

  auto observer = std::make_shared<DaemonMcpObserver>(state->event_sender());
  std::shared_ptr<const mcp::LaunchGate> gate;
  const config::McpServerConfig& cfg = handle->config();
  if (const auto* stdio = std::get_if<config::McpStdioTransport>(&cfg.transport.v); stdio && cfg.project_defined) {
    const bool approved = co_await ask_mcp_launch_approval(state, handle);
    if (!approved) {
      co_await disable_and_report(state, handle, observer, std::string(mcp::kNotApprovedText));
      co_return;
    }
    gate = std::make_shared<const ApprovedLaunchGate>(handle->server_name(), mcp::stdio_launch_digest(*stdio));
  }

  // 2. The first connection.
  rt::Task<mcp::ManualReconnectOutcome> connecting = mcp::manual_reconnect(handle, observer, gate);
  const mcp::ManualReconnectOutcome outcome = co_await std::move(connecting);
  // 3. Publish a connected server.
  const mcp::ServerStatus status = co_await handle->status();
  if (status.connected()) {
    co_await publish_mcp_change(state);
    co_return;
  }
  OW_LOG_INFO(kStartupTarget, "initial MCP server connect did not reach Connected; skipping publish_mcp_change",
              {"server", handle->server_name()}, {"reason", outcome.reason});
  // 5. A stdio server that may not be restarted is disabled. Every other failure stays
  // Disconnected with its reason: no supervisor reconnects it yet.
  const auto* stdio = std::get_if<config::McpStdioTransport>(&cfg.transport.v);
  if (stdio && outcome.kind == mcp::ManualReconnectOutcome::Kind::failed && !stdio->restart_policy.max_attempts())
    co_await disable_and_report(state, handle, observer, std::string(kStdioNoRestartReason));
}

}  // namespace

std::shared_ptr<session_resume::McpPlaceholders> app_state_mcp_placeholders(std::shared_ptr<state::AppState> state) {
  return std::make_shared<AppStateMcpPlaceholders>(std::move(state));
}

std::string mcp_launch_question(const std::string& server, const config::McpStdioTransport& stdio) {
  std::string line = stdio.command;
  for (const std::string& arg : stdio.args) line += " " + arg;
  return "Start the MCP server '" + server + "' from the project configuration? It runs `" +
         cut_chars(line, kQuestionCommandChars) + "` with your rights.";
}

rt::Task<bool> ask_mcp_launch_approval(std::shared_ptr<state::AppState> state, std::shared_ptr<mcp::McpServerHandle> server) {
  const config::McpServerConfig& cfg = server->config();
  const auto* stdio = std::get_if<config::McpStdioTransport>(&cfg.transport.v);
  if (!stdio || !cfg.project_defined) co_return true;
  const std::string digest = mcp::stdio_launch_digest(*stdio);
  std::optional<ow::launch_approvals::LaunchApprovalStore> store;
  if (const auto& dir = state->permission_state.global_config_dir) {
    auto opened = ow::launch_approvals::LaunchApprovalStore::for_project(*dir, state->identity.session_context.project_dir);
    if (opened) {
      store = std::move(*opened);
    } else {
      OW_LOG_WARN(kMcpTarget, "launch approvals store unavailable", {"error", opened.error().display()});
    }
  }
  if (store) {
    const ow::launch_approvals::CheckResult checked =
        store->check(ow::launch_approvals::kMcpServerKind, server->server_name(), digest);
    if (checked.approved()) co_return true;
    if (checked.status == ow::launch_approvals::CheckStatus::store_unreadable)
      OW_LOG_WARN(kMcpTarget, "launch approvals store unreadable; the MCP server counts as not approved",
                  {"server", server->server_name()}, {"error", checked.error});
  }
  OW_LOG_INFO(kMcpTarget, "MCP server from the project configuration waits for launch approval",
              {"server", server->server_name()});
  std::shared_ptr<launch_approvals::LaunchApprovalQuestions> questions = launch_questions(state, std::move(store));
  const std::string kind(ow::launch_approvals::kMcpServerKind);
  const launch_approvals::LaunchApprovalOutcome outcome = co_await questions->request_launch_approval(
      kind, server->server_name(), digest, mcp_launch_question(server->server_name(), *stdio));
  if (outcome.save_error)
    OW_LOG_WARN(kMcpTarget, "MCP server approved for this daemon only; the approval was not saved",
                {"server", server->server_name()}, {"error", *outcome.save_error});
  co_return outcome.approved();
}

rt::Task<void> publish_mcp_change(std::shared_ptr<state::AppState> state) {
  // Least form until the extension registry publication lands: every publication rebuilds the
  // whole registry from all the handles' statuses.
  rt::MutexGuard<std::monostate> publication = co_await state->session.extension_publication_lock.lock();
  const std::shared_ptr<const state::McpHandleMap> handles = state->services.mcp_handles.load();
  tool_registry::McpServerMap views;
  for (const auto& [name, handle] : *handles) {
    const mcp::ServerStatus status = co_await handle->status();
    views.emplace(name, published_view(handle, status));
  }
  state->services.mcp_servers.store(std::move(views));

  rt::Task<routes::config_reload::ExtensionPublication> rebuilding = routes::config_reload::publish_extension_change_inner(state);
  const routes::config_reload::ExtensionPublication published = co_await std::move(rebuilding);
  if (published.refused)
    OW_LOG_WARN(kMcpTarget, "MCP publication refused; the prior tool registry stays live",
                {"error", published.refused->error_message("facet `" + routes::config_reload::active_facet_name(*state) + "`")});
  std::vector<std::string> names;
  if (const std::shared_ptr<const core::ToolMap> tools = state->services.tool_registry.load()) {
    for (const auto& entry : *tools)
      if (core::parse_synth_tool_name(entry.first)) names.push_back(entry.first);
  }
  std::ranges::sort(names);
  tool_registry::RegistryServices services(state, tool_registry::RegistryServices::Sources{});
  services.set_mcp_tool_names(std::move(names));

  std::vector<core::CatalogDomainV1> domains{core::CatalogDomainV1(core::CatalogDomainKnown::mcp),
                                             core::CatalogDomainV1(core::CatalogDomainKnown::tools)};
  rt::Task<tool_registry::PublishedCatalog> catalog =
      tool_registry::publish_catalog_from_state(state, std::move(domains), tool_registry::CatalogSources{});
  (void)co_await std::move(catalog);
}

std::size_t spawn_mcp_startup_connections(const std::shared_ptr<state::AppState>& state) {
  std::size_t spawned = 0;
  for (const auto& entry : *state->services.mcp_handles.load()) {
    rt::spawn(mcp_startup_connection(state, entry.second), "mcp-startup-connection");
    ++spawned;
  }
  return spawned;
}

rt::Task<std::size_t> shutdown_mcp_servers(std::shared_ptr<state::AppState> state) {
  const std::shared_ptr<const state::McpHandleMap> handles = state->services.mcp_handles.load();
  std::vector<rt::JoinHandle<void>> closing;
  for (const auto& entry : *handles) {
    closing.push_back(rt::spawn(
        [](std::shared_ptr<mcp::McpServerHandle> h) -> rt::Task<void> {
          h->cancel_supervisor();
          rt::Task<mcp::DisconnectOutcome> closing_task = h->shutdown();
          (void)co_await std::move(closing_task);
        }(entry.second),
        "mcp-shutdown"));
  }
  for (auto& c : closing) (void)co_await c.join();
  co_return handles->size();
}

std::shared_ptr<mcp::McpLifecycleObserver> event_stream_mcp_observer(std::optional<dispatch::ScopedEventSender> events) {
  return std::make_shared<DaemonMcpObserver>(std::move(events));
}

}  // namespace ow::daemon::serve
