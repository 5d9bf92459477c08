#include "config/permission_matcher.hpp"

#include "config/effective_config.hpp"

namespace ow::config {

std::string_view as_str(PermissionMatcherKind k) {
  switch (k) {
    case PermissionMatcherKind::standard: return "standard";
    case PermissionMatcherKind::bypass: return "bypass";
    case PermissionMatcherKind::bypass_plus: return "bypass_plus";
    case PermissionMatcherKind::autonomous: return "autonomous";
  }
  return "standard";
}

core::PermissionMonitor AutonomousPermissionMatcherConfig::to_monitor() const {
  return {core::PermissionMonitor::Autonomous{classifier_model, classifier_rules, max_consecutive_denials}};
}

std::optional<core::PermissionMonitor> configured_autonomous_permission_matcher(const Config& config) {
  if (!config.autonomous_permission_matcher) return std::nullopt;
  return config.autonomous_permission_matcher->to_monitor();
}

AutonomousPermissionMatcherConfig autonomous_permission_matcher_or_default(const Config& config) {
  return config.autonomous_permission_matcher.value_or(AutonomousPermissionMatcherConfig{});
}

core::PermissionMonitor resolve_default_permission_matcher(const Config& config) {
  using M = core::PermissionMonitor;
  switch (config.default_permission_matcher.value_or(PermissionMatcherKind::standard)) {
    case PermissionMatcherKind::standard: return {M::Standard{}};
    case PermissionMatcherKind::bypass: return {M::Bypass{}};
    case PermissionMatcherKind::bypass_plus: return {M::BypassPlus{}};
    case PermissionMatcherKind::autonomous: return autonomous_permission_matcher_or_default(config).to_monitor();
  }
  return {M::Standard{}};
}

core::PermissionMonitor monitor_for_mode(const Config& config, core::PermissionMonitorMode mode) {
  using M = core::PermissionMonitor;
  switch (mode) {
    case core::PermissionMonitorMode::standard: return {M::Standard{}};
    case core::PermissionMonitorMode::bypass: return {M::Bypass{}};
    case core::PermissionMonitorMode::bypass_plus: return {M::BypassPlus{}};
    case core::PermissionMonitorMode::autonomous: break;
  }
  return autonomous_permission_matcher_or_default(config).to_monitor();
}

}  // namespace ow::config
