// The monitor a mode stands for, with and without the configuration's autonomous settings.
#include "config/permission_matcher.hpp"

#include <gtest/gtest.h>

#include "config/effective_config.hpp"

namespace ow::config {
namespace {

TEST(PermissionMatcher, MonitorOfAMode) {
  using M = core::PermissionMonitor;
  const Config none;
  EXPECT_EQ(monitor_for_mode(none, core::PermissionMonitorMode::standard), M{M::Standard{}});
  EXPECT_EQ(monitor_for_mode(none, core::PermissionMonitorMode::bypass), M{M::Bypass{}});
  EXPECT_EQ(monitor_for_mode(none, core::PermissionMonitorMode::bypass_plus), M{M::BypassPlus{}});
  EXPECT_EQ(monitor_for_mode(none, core::PermissionMonitorMode::autonomous),
            (M{M::Autonomous{std::nullopt, std::nullopt, 3}}));
  Config configured;
  configured.autonomous_permission_matcher = AutonomousPermissionMatcherConfig{std::nullopt, "be careful", 5};
  const M autonomous = monitor_for_mode(configured, core::PermissionMonitorMode::autonomous);
  EXPECT_EQ(std::get<M::Autonomous>(autonomous.v).max_consecutive_denials, 5u);
  EXPECT_EQ(std::get<M::Autonomous>(autonomous.v).classifier_rules, "be careful");
}

}  // namespace
}  // namespace ow::config
