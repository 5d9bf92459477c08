#include "daemon/state/cache_warming_start.hpp"

#include "daemon/cache_warming/supervisor.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::state {

rt::JoinHandle<void> start_cache_warming(const AppState& app) {
  using namespace cache_warming;
  WarmSupervisorHandle handle = WarmSupervisorHandle::create();
  app.services.cache_warming->install(handle);
  app.services.cache_warming->publish(CacheWarmingRuntimeConfig::from_effective(*app.models.config.load()));
  std::shared_ptr<const CacheWarmingRuntimeConfig> config = app.services.cache_warming->config();
  return spawn_warm_supervisor(handle, *config, app.services.job_registry, app.events.event_sender);
}

void stop_cache_warming(const AppState& app) {
  using cache_warming::WarmCommand;
  app.services.cache_warming->handle().send(WarmCommand{WarmCommand::Shutdown{}});
}

}  // namespace ow::daemon::state
