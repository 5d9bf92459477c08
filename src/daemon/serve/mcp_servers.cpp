#include "daemon/serve/mcp_servers.hpp"

#include <chrono>
#include <vector>

#include "base/log/log.hpp"
#include "core/event/daemon_event.hpp"
#include "daemon/extensions/observer.hpp"
#include "daemon/extensions/placeholders.hpp"
#include "daemon/extensions/publication.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/history_callers/history_callers.hpp"
#include "daemon/launch_approvals/request_launch_approval.hpp"
#include "daemon/serve/background_tasks.hpp"
#include "daemon/state/app_state.hpp"
#include "launch_approvals/launch_approvals.hpp"
#include "mcp/connect.hpp"
#include "proc/group_records.hpp"
#include "rt/rt.hpp"
#include "rt/time.hpp"
#include "rt/timeout.hpp"

namespace ow::daemon::serve {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kStartupTarget = "ostrawind_daemon::foreground::startup_spawns";
constexpr std::string_view kMcpTarget = "ostrawind_daemon::mcp";
constexpr std::size_t kQuestionCommandChars = 200;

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
    if (!state_->events.shutdown_sender) return std::make_shared<std::atomic<bool>>(false);
    return extension_publication::spawn_shutdown_bool_bridge(*state_->events.shutdown_sender);
  }
  std::shared_ptr<session_resume::McpServerHandle> mcp_placeholder_for_session_with_enabled(
      const std::string& server, bool enabled, std::shared_ptr<const std::atomic<bool>> shutdown) override {
    const std::shared_ptr<const config::EffectiveConfig> config = state_->models.config.load();
    const auto& servers = config->config.mcp_servers;
    if (const auto it = servers.find(server); it != servers.end())
      handles_[server] = extension_publication::mcp_placeholder_for_session_with_enabled(
          server, it->second, state_->sessions_dir(), state_->session_id(), config->config, enabled);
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
      views.emplace(entry.first, extension_publication::published_view(it->second, status));
      published.emplace(entry.first, it->second);
    }
    state_->services.mcp_handles.store(std::move(published));
    state_->services.mcp_servers.store(std::move(views));
  }
  void seed_mcp_choices(std::uint64_t floor, const std::map<std::string, std::uint64_t>& latest) override {
    history_callers::McpSwitchLedger& choices = *state_->session.mcp_choices;
    choices.raise_floor(floor);
    for (const auto& [server, seq] : latest) choices.record(server, seq);
  }

 private:
  std::shared_ptr<state::AppState> state_;
  std::map<std::string, std::shared_ptr<mcp::McpServerHandle>> handles_;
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

// The developer's answer for a project-defined stdio server: the gate of exactly that launch.
rt::Task<std::optional<std::shared_ptr<const mcp::LaunchGate>>> daemon_launch_approval(
    std::shared_ptr<state::AppState> state, std::shared_ptr<mcp::McpServerHandle> handle) {
  const config::McpServerConfig& cfg = handle->config();
  const auto* stdio = std::get_if<config::McpStdioTransport>(&cfg.transport.v);
  if (!stdio) co_return std::shared_ptr<const mcp::LaunchGate>();
  const bool approved = co_await ask_mcp_launch_approval(state, handle);
  if (!approved) co_return std::nullopt;
  co_return std::make_shared<const ApprovedLaunchGate>(handle->server_name(), mcp::stdio_launch_digest(*stdio));
}

rt::Task<void> mcp_startup_connection(std::shared_ptr<state::AppState> state, std::shared_ptr<mcp::McpServerHandle> handle) {
  // A server that starts disabled waits to be enabled; nothing connects it here.
  const mcp::ServerStatus initial = co_await handle->status();
  if (std::holds_alternative<mcp::ServerStatus::Disabled>(initial.v)) co_return;
  // Give a client up to 2 s to subscribe, so the first events reach someone.
  rt::Clock& clock = rt::current_clock();
  const rt::Instant until = clock.now() + 2s;
  while (state->events.event_broadcast.receiver_count() == 0 && clock.now() < until) co_await rt::sleep(clock, 25ms);
  rt::Task<extension_publication::ConnectTaskOutcome> connecting = extension_publication::connect_placeholder(state, handle);
  const extension_publication::ConnectTaskOutcome outcome = co_await std::move(connecting);
  if (outcome.not_connected_reason)
    OW_LOG_INFO(kStartupTarget, "initial MCP server connect did not reach Connected; skipping publish_mcp_change",
                {"server", handle->server_name()}, {"reason", *outcome.not_connected_reason});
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

std::size_t spawn_mcp_startup_connections(const std::shared_ptr<state::AppState>& state) {
  extension_publication::install_launch_approval(daemon_launch_approval);
  // A daemon killed outright left its servers' groups behind (a server's own children outlive
  // the server): they end before this daemon starts its own. Nothing is recorded in the common
  // case, and a directory that is not there costs one lookup.
  const proc::GroupSweep swept =
      proc::end_recorded_groups(proc::group_records_dir(history::session_dir(state->sessions_dir(), state->session_id())));
  if (swept.removed > 0)
    OW_LOG_INFO(kMcpTarget, "ended MCP server process groups left by an earlier daemon",
                {"ended", static_cast<std::uint64_t>(swept.ended)}, {"left_alone", static_cast<std::uint64_t>(swept.left)},
                {"records", static_cast<std::uint64_t>(swept.removed)});
  std::size_t spawned = 0;
  for (const auto& entry : *state->services.mcp_handles.load()) {
    rt::spawn(mcp_startup_connection(state, entry.second), "mcp-startup-connection");
    ++spawned;
  }
  return spawned;
}

namespace {

constexpr std::chrono::seconds kMcpServerShutdownLimit{5};

// One server's close, bounded on its own: a server that outlives the limit has its close
// aborted and its handle dropped, and the others are not held up by it.
rt::Task<void> close_mcp_server(std::string server_name, std::shared_ptr<mcp::McpServerHandle> handle) {
  handle->cancel_supervisor();
  rt::Task<mcp::DisconnectOutcome> closing_task = mcp::shut_down_holding(handle);
  auto closed = co_await rt::timeout(kMcpServerShutdownLimit, std::move(closing_task));
  if (!closed) {
    OW_LOG_WARN("ostrawind_daemon", "MCP server shutdown timed out; dropping handle", {"server_name", server_name});
  }
}

}  // namespace

rt::Task<std::size_t> shutdown_mcp_servers(std::shared_ptr<state::AppState> state) {
  const std::shared_ptr<const state::McpHandleMap> handles = state->services.mcp_handles.load();
  std::vector<rt::JoinHandle<void>> closing;
  for (const auto& entry : *handles) {
    closing.push_back(rt::spawn(close_mcp_server(entry.first, entry.second), "mcp-shutdown"));
  }
  for (auto& c : closing) (void)co_await c.join();
  co_return handles->size();
}

std::shared_ptr<mcp::McpLifecycleObserver> event_stream_mcp_observer(std::optional<dispatch::ScopedEventSender> events) {
  return std::make_shared<extension_publication::DaemonMcpObserver>(std::move(events));
}

}  // namespace ow::daemon::serve
