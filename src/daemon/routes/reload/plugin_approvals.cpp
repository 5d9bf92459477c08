#include "daemon/routes/reload/plugin_approvals.hpp"

#include <mutex>

#include "base/log/log.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes::config_reload {
namespace {

constexpr std::string_view kApprovalsTarget = "ostrawind_daemon::plugin_lifecycle";

struct InstalledLifecycle {
  std::mutex mutex;
  std::shared_ptr<PluginApprovalLifecycle> lifecycle;
};

InstalledLifecycle& installed() {
  static InstalledLifecycle slot;
  return slot;
}

bool shutdown_seen(const rt::watch::Receiver<bool>& shutdown) {
  auto changed = shutdown.has_changed();
  return !changed || *changed;
}

}  // namespace

std::shared_ptr<PluginApprovalLifecycle> plugin_approval_lifecycle() {
  std::lock_guard lock(installed().mutex);
  return installed().lifecycle;
}

void install_plugin_approval_lifecycle(std::shared_ptr<PluginApprovalLifecycle> lifecycle) {
  std::lock_guard lock(installed().mutex);
  installed().lifecycle = std::move(lifecycle);
}

rt::Task<void> run_plugin_reload_approvals(std::shared_ptr<state::AppState> app,
                                           std::shared_ptr<PluginApprovalLifecycle> lifecycle,
                                           PluginReloadApprovals approvals) {
  if (!lifecycle) co_return;
  auto approvals_path = lifecycle->resolve_plugin_approvals_path(app->identity.session_context.project_dir);
  if (!approvals_path) {
    OW_LOG_ERROR(kApprovalsTarget, "plugin approval path resolution failed", {"err", approvals_path.error()});
    co_return;
  }
  const rt::watch::Receiver<bool> shutdown = app->events.shutdown_receiver;
  for (PluginApprovalRequest& request : approvals.requests) {
    if (shutdown_seen(shutdown)) co_return;
    rt::Task<std::optional<PluginApprovalAnswer>> asking =
        lifecycle->run_approval_interrogative(std::move(request), app, *approvals_path);
    std::optional<PluginApprovalAnswer> answer = co_await std::move(asking);
    if (!answer) continue;
    rt::Task<std::expected<void, std::optional<std::string>>> gating = lifecycle->discover_and_gate(std::move(*answer));
    auto gated = co_await std::move(gating);
    if (!gated && gated.error() && !lifecycle->emit_load_failed(*gated.error()))
      OW_LOG_WARN(kApprovalsTarget, "plugin load-failure event dropped: channel full or closed");
  }
}

}  // namespace ow::daemon::routes::config_reload
