// Which strategy decides tool calls no rule settles, and the autonomous classifier's settings;
// the operations that turn the effective configuration into a session's starting monitor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record/decl.hpp"
#include "core/wire/permission_monitor.hpp"

namespace ow::config {

struct Config;

enum class PermissionMatcherKind : std::uint8_t { standard, bypass, bypass_plus, autonomous };
OW_RL_DECLARE(PermissionMatcherKind);
std::string_view as_str(PermissionMatcherKind k);

// The effective autonomous settings; an absent classifier means the default fallback.
struct AutonomousPermissionMatcherConfig {
  std::optional<core::ClassifierModelSelection> classifier_model;
  std::optional<std::string> classifier_rules;
  std::uint32_t max_consecutive_denials = 3;
  core::PermissionMonitor to_monitor() const;
  friend bool operator==(const AutonomousPermissionMatcherConfig&, const AutonomousPermissionMatcherConfig&) = default;
};
OW_RL_DECLARE(AutonomousPermissionMatcherConfig);

std::optional<core::PermissionMonitor> configured_autonomous_permission_matcher(const Config& config);
AutonomousPermissionMatcherConfig autonomous_permission_matcher_or_default(const Config& config);
core::PermissionMonitor resolve_default_permission_matcher(const Config& config);
// The monitor a session switched to `mode` runs: standard, bypass and bypass_plus as they are,
// autonomous with the configuration's settings (or the defaults when it has none) as they
// stand now.
core::PermissionMonitor monitor_for_mode(const Config& config, core::PermissionMonitorMode mode);

}  // namespace ow::config
