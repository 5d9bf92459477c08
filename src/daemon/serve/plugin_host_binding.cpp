#include "daemon/serve/plugin_host_binding.hpp"

#include "daemon/extension_host_ops/daemon_host_ops.hpp"
#include "daemon/serve/surface_host_binding.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/plugin_http_streams/plugin_http_state.hpp"
#include "daemon/state/plugin_http_approvals.hpp"
#include "daemon/state/plugin_lifecycle.hpp"

namespace ow::daemon::serve {

void bind_daemon_host_ops(const std::shared_ptr<state::AppState>& app) {
  using extension_host_ops::DaemonHostOpsParts;
  using extension_host_ops::SessionListsCopy;
  std::weak_ptr<state::AppState> weak = app;
  DaemonHostOpsParts parts;
  parts.project_root = app->identity.session_context.project_dir;
  parts.sessions_dir = app->identity.sessions_root;
  parts.session_id = std::string(app->session_id().as_str());
  parts.global_config_dir = app->permission_state.global_config_dir;
  parts.job_manager = app->services.job_manager;
  parts.session_env = [weak]() -> std::optional<core::SessionShellEnv> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    return s->session.shell_env.get();
  };
  parts.session_lists = [weak]() -> std::optional<SessionListsCopy> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    SessionListsCopy out;
    s->session.session_state.with([&](const core::DurableSessionState& state) {
      out.todos = state.todo_snapshots();
      for (const auto& [path, mode] : state.flags) out.flags.push_back(core::FlagEntry{path, mode});
    });
    return out;
  };
  parts.active_facet = [weak]() -> std::optional<std::string> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    return s->session.active_facet.get();
  };
  bind_surface_publication(parts, app);
  // No plan-epoch owner names an active plan path yet, so the plan stays absent.
  parts.active_plan_path = [] { return std::optional<std::filesystem::path>(); };

  parts.plugin_http.http_snapshots = [weak]() -> std::optional<std::vector<extensions::PluginHttpSnapshot>> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    const std::shared_ptr<state::PluginLifecycleHandle> lifecycle = s->services.plugin_lifecycle.get();
    const auto manager = lifecycle ? lifecycle->instance_manager() : nullptr;
    if (!manager) return std::vector<extensions::PluginHttpSnapshot>();
    return manager->http_snapshots();
  };
  parts.plugin_http.check_approval =
      [weak](const extensions::PluginHttpSnapshot& snapshot) -> std::optional<extensions::ApprovalSnapshotCheck> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    return extensions::check_approval_snapshot(state::plugin_approvals_base(*s), snapshot);
  };
  parts.plugin_http.registry =
      [weak]() -> std::optional<std::shared_ptr<plugin_http_streams::PluginHttpStreamRegistry>> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    return s->services.plugin_http->registry();
  };

  std::shared_ptr<extensions::HostOps> ops = std::make_shared<extension_host_ops::DaemonHostOps>(std::move(parts));
  app->services.host_ops.set(ops);
  const std::shared_ptr<state::PluginLifecycleHandle> previous = app->services.plugin_lifecycle.get();
  if (!previous) return;
  state::PluginLifecycleParts lifecycle = previous->parts();
  lifecycle.host_ops = std::move(ops);
  app->services.plugin_lifecycle.set(state::PluginLifecycleHandle::create(std::move(lifecycle)));
}

}  // namespace ow::daemon::serve
