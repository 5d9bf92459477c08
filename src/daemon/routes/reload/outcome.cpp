#include "daemon/routes/reload/outcome.hpp"

#include "base/log/log.hpp"
#include "daemon/routes/reload/staging.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/monitor_switch_slots.hpp"

namespace ow::daemon::routes::config_reload {

bool mcp_server_maps_equivalent(const std::map<std::string, config::McpServerConfig>& previous,
                                const std::map<std::string, config::McpServerConfig>& next) {
  if (previous.size() != next.size()) return false;
  for (const auto& [name, before] : previous) {
    const auto after = next.find(name);
    if (after == next.end()) return false;
    if (config::classify_mcp_config_change(before, after->second) != config::McpConfigChange::Unchanged) return false;
  }
  return true;
}

bool tool_loading_policy_changed(std::uint8_t previous_mode, std::uint8_t next_mode,
                                 const std::vector<std::string>& previous_tools, const std::vector<std::string>& next_tools) {
  return previous_mode != next_mode || previous_tools != next_tools;
}

void emit_permission_monitor_switch_event(const state::AppState& app, std::optional<core::DaemonEvent> event) {
  if (!event) return;
  app.permission_state.monitor_switch->classifier_denials->with([](permissions::ClassifierDenialState& denials) {
    denials.recent_reasons.clear();
    denials.current_denials = 0;
  });
  auto sent = app.events.event_sender.try_send(std::move(*event));
  if (!sent)
    OW_LOG_WARN(kCommitTarget, "reload commit: failed to emit PermissionMonitorSwitch event",
                {"err", sent.error().is_full() ? "channel full" : "channel closed"});
}

}  // namespace ow::daemon::routes::config_reload
