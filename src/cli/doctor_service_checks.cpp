// The doctor's checks that start something or read installed packages: each configured MCP
// server connected once through the daemon's own handle and connection code, and the
// project's plugin packages judged offline as `plugin list` judges them.
#include <chrono>

#include "base/log/log.hpp"
#include "cli/commands/plugin/plugin.hpp"
#include "cli/doctor_checks.hpp"
#include "config/loader/environment.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/serve/mcp_servers.hpp"
#include "launch_approvals/launch_approvals.hpp"
#include "mcp/connect.hpp"
#include "mcp/server_handle.hpp"
#include "rt/rt.hpp"
#include "rt/timeout.hpp"

namespace ow::cli {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDoctorTarget = "ostrawind_cli::doctor";
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kShutdownTimeout = std::chrono::seconds(5);

Check mcp_warn(const std::string& quoted, const std::string& what) { return Check::warn("mcp", "server " + quoted + ": " + what); }

// The status a handle reports after its connection attempt.
Check status_check(const std::string& quoted, const mcp::ServerStatus& status) {
  using S = mcp::ServerStatus;
  if (const auto* c = std::get_if<S::Connected>(&status.v))
    return Check::pass("mcp", "server " + quoted + ": connected, " + std::to_string(c->tools.size()) + " tools");
  if (const auto* r = std::get_if<S::Reconnecting>(&status.v))
    return mcp_warn(quoted, "reconnecting (attempt " + std::to_string(r->attempt) + ", next in " +
                                std::to_string(r->next_retry_ms) + "ms)");
  if (const auto* d = std::get_if<S::Disabled>(&status.v)) return mcp_warn(quoted, "disabled (" + d->reason + ")");
  return mcp_warn(quoted, "disconnected (" + std::get<S::Disconnected>(status.v).reason + ")");
}

// Exec's gate: the project's launch approvals, when a project-defined server would run. No
// gate refuses every project-defined command, which is what a doctor that cannot ask wants.
std::shared_ptr<const mcp::LaunchGate> launch_gate(const std::map<std::string, config::McpServerConfig>& servers,
                                                   const McpCheckPlace& place) {
  bool any_project_defined = false;
  for (const auto& [name, server] : servers) any_project_defined |= server.default_enabled && server.project_defined;
  if (!any_project_defined || !place.approvals_config_dir) return nullptr;
  auto store = launch_approvals::LaunchApprovalStore::for_project(*place.approvals_config_dir, place.project_root);
  if (!store) return nullptr;
  return mcp::store_launch_gate(std::move(*store));
}

rt::Task<void> close_handle(std::shared_ptr<mcp::McpServerHandle> handle) {
  handle->cancel_supervisor();
  auto closed = co_await rt::timeout(kShutdownTimeout, mcp::shut_down_holding(handle));
  if (!closed)
    OW_LOG_WARN(kDoctorTarget, "doctor: MCP handle shutdown timed out after 5s; child may be orphaned",
                {"server", handle->server_name()});
}

}  // namespace

rt::Task<std::vector<Check>> check_mcp_servers(std::map<std::string, config::McpServerConfig> servers,
                                               McpCheckPlace place) {
  if (servers.empty()) co_return std::vector<Check>{Check::pass("mcp", "no MCP servers configured")};
  std::vector<Check> out;
  // The lifecycle events of a one-shot check are reported by nobody: they go nowhere.
  const std::shared_ptr<mcp::McpLifecycleObserver> observer = daemon::serve::event_stream_mcp_observer(std::nullopt);
  const std::shared_ptr<const mcp::LaunchGate> gate = launch_gate(servers, place);
  const std::string refused = "reconnect failed: failed to spawn child process: " + std::string(mcp::kNotApprovedText);
  for (const auto& [name, server] : servers) {
    const std::string quoted = core::debug_quote(name);
    if (!server.default_enabled) {
      auto handle = mcp::placeholder_disabled_with_session(name, server, place.session_dir, std::nullopt);
      out.push_back(status_check(quoted, co_await handle->status()));
      continue;
    }
    auto handle = mcp::placeholder_disconnected(name, server, place.session_dir);
    auto attempt = co_await rt::timeout(kConnectTimeout, mcp::manual_reconnect(handle, observer, gate));
    if (!attempt) {
      out.push_back(mcp_warn(quoted, "timed out after " + std::to_string(kConnectTimeout.count()) + "s"));
    } else if (attempt->kind == mcp::ManualReconnectOutcome::Kind::failed && attempt->reason == refused) {
      out.push_back(mcp_warn(quoted, "not started (" + std::string(mcp::kNotApprovedText) + ")"));
    } else {
      mcp::ServerStatus status = co_await handle->status();
      // A failed attempt leaves the placeholder's own reason ("startup-pending") in place: the
      // attempt's cause is the one that says what is wrong.
      auto* disconnected = std::get_if<mcp::ServerStatus::Disconnected>(&status.v);
      if (disconnected && attempt->kind == mcp::ManualReconnectOutcome::Kind::failed && !attempt->reason.empty())
        disconnected->reason = attempt->reason;
      out.push_back(status_check(quoted, status));
    }
    co_await close_handle(std::move(handle));
  }
  co_return out;
}

std::vector<Check> check_plugins(const config::EffectiveConfig& config, const DoctorInputs& inputs,
                                 const fs::path& project_root) {
  constexpr std::string_view kName = "plugins";
  const std::optional<fs::path> home = inputs.global_config_dir ? inputs.global_config_dir : config::user_config_dir();
  if (!home) return {Check::fail(kName, "cannot resolve the configuration directory")};
  commands::plugin::PluginSettings settings;
  settings.values = &config.config.plugins;
  settings.trust = config.config.plugin_trust.value_or(config::PluginTrustConfig{});
  const commands::plugin::PluginReport report = commands::plugin::build_plugin_report(project_root, settings, home);
  if (report.discovery_error) {
    const std::string& e = *report.discovery_error;
    if (e.starts_with("project path canonicalization failed"))
      return {Check::warn(kName, "plugin discovery unavailable in this environment (" + e + ")")};
    return {Check::fail(kName, "discovery failed: " + e)};
  }
  std::vector<Check> out;
  if (report.approval_error)
    out.push_back(Check::warn(kName, "approval file could not be loaded (" + *report.approval_error +
                                         "); every plugin will require re-approval (invalid-or-legacy record)"));
  for (const std::string& warning : report.warnings) out.push_back(Check::warn(kName, warning));
  if (!out.empty()) return out;
  if (report.rows.empty()) return {Check::pass(kName, "no plugins discovered")};
  return {Check::pass(kName, std::to_string(report.rows.size()) + " plugin(s) discovered, no issues")};
}

}  // namespace ow::cli
