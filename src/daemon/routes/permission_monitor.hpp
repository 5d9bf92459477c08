// The permission monitor routes and the helpers a configuration reload shares with them: what
// GET and POST /permission-monitor answer, whether a monitor can run against the live
// configuration and routing catalog, and the event that announces a switch.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/event/daemon_event.hpp"
#include "core/wire/permission_monitor.hpp"

namespace ow::config {
struct EffectiveConfig;
}
namespace ow::daemon::services {
class ModelRoutingCatalog;
}
namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes {

// Why a switch was refused; both answer 500.
struct PermissionMonitorError {
  enum class Kind : std::uint8_t { InvalidConfigured, PersistFailed };
  Kind kind = Kind::InvalidConfigured;
  std::string message;

  static PermissionMonitorError invalid_configured(std::string message);
  static PermissionMonitorError persist_failed();
  // "invalid_configured_permission_monitor" or "permission_switch_persist_failed".
  std::string_view code() const;
};

// "standard", "bypass", "bypass_plus" or "autonomous".
std::string_view monitor_mode_name(const core::PermissionMonitor& monitor);

// Whether `monitor` can run: an autonomous monitor's classifier must name a configured provider
// or a model group the live catalog routes, and without one the configuration must offer a
// fallback model. InvalidConfigured with the loader's text otherwise.
std::expected<void, PermissionMonitorError> validate_monitor(const core::PermissionMonitor& monitor,
                                                             const config::EffectiveConfig& config,
                                                             const services::ModelRoutingCatalog& catalog);

// The permission_monitor_switch event from `from` to `to`, carrying the sub-agent that caused it;
// none when the two are equal.
std::optional<core::DaemonEvent> permission_monitor_switch_event(const core::PermissionMonitor& from,
                                                                 const core::PermissionMonitor& to,
                                                                 std::optional<std::string> subagent_handle);

// The session's monitor, the configuration's default and its autonomous monitor (absent when the
// configuration defines none); no cursor and no revision.
core::PermissionMonitorResponse permission_monitor_response(const state::AppState& app);

}  // namespace ow::daemon::routes
