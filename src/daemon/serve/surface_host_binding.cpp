#include "daemon/serve/surface_host_binding.hpp"

#include "daemon/state/app_state.hpp"
#include "daemon/state/plugin_lifecycle.hpp"

namespace ow::daemon::serve {
namespace {

// The lifecycle's lock as an owned guard that also keeps the lifecycle alive.
rt::Task<std::shared_ptr<void>> hold_lifecycle_lock(std::shared_ptr<state::PluginLifecycleHandle> lifecycle) {
  struct Held {
    std::shared_ptr<state::PluginLifecycleHandle> lifecycle;
    rt::MutexGuard<std::monostate> guard;
  };
  rt::MutexGuard<std::monostate> guard = co_await lifecycle->lifecycle_lock().lock();
  co_return std::make_shared<Held>(Held{std::move(lifecycle), std::move(guard)});
}

}  // namespace

void bind_surface_publication(extension_host_ops::DaemonHostOpsParts& parts, const std::shared_ptr<state::AppState>& app) {
  std::weak_ptr<state::AppState> weak = app;
  parts.surface_authority = app->events.sync_authority;
  parts.surface_runtime = [weak]() -> std::optional<extension_host_ops::SurfaceRuntimeView> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    std::shared_ptr<state::PluginLifecycleHandle> lifecycle = s->services.plugin_lifecycle.get();
    if (!lifecycle) return std::nullopt;
    return extension_host_ops::SurfaceRuntimeView{lifecycle->instance_manager(),
                                                  [lifecycle] { return hold_lifecycle_lock(lifecycle); }};
  };
}

}  // namespace ow::daemon::serve
