#include "cli/configurator/workers.hpp"

#include "cli/configurator/device_auth.hpp"
#include "cli/configurator/dynamic_catalog.hpp"
#include "cli/configurator/mcp_oauth.hpp"
#include "cli/configurator/mcp_pane.hpp"
#include "cli/configurator/probe.hpp"
#include "cli/configurator/providers_pane.hpp"
#include "cli/configurator/window.hpp"
#include "cli/configurator/state.hpp"

namespace ow::cli::configurator {

BackgroundWorkers::BackgroundWorkers() = default;
BackgroundWorkers::~BackgroundWorkers() = default;

bool poll_background_workers(ConfiguratorState& state) {
  if (poll_device_login_worker(state)) return true;
  if (poll_mcp_oauth_worker(state)) return true;
  if (poll_provider_probes(state)) return true;
  return poll_model_discovery_worker(state);
}

bool handle_worker_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key) {
  const PaneKind pane = state.selected_pane();
  if (pane == PaneKind::providers && providers_dialog_open(state)) return false;
  if (pane == PaneKind::providers && key_matches_default(key, "configurator-provider-login"))
    return start_provider_login(state);
  if ((pane == PaneKind::providers || pane == PaneKind::models) &&
      key_matches_default(key, "configurator-model-discovery-retry"))
    return retry_model_discovery(state);
  return false;
}

void stop_all_workers(ConfiguratorState& state) {
  BackgroundWorkers& workers = *state.workers;
  if (workers.device_login) {
    workers.device_login->cancel();
    workers.device_login.reset();
  }
  // Dropping the session stops a login still waiting for its browser and frees its port.
  state.mcp_oauth.reset();
  for (ProbeJob& job : workers.probe_jobs) job.cancel->store(true);
  workers.probe_jobs.clear();
  if (workers.discovery) workers.discovery->cancel->store(true);
  mark_discoveries_stopped(state);
  workers.discovery.reset();
}

}  // namespace ow::cli::configurator
