// The placeholder plugin lifecycle: its host operations refuse as unavailable,
// and the state holds it (with the empty hook dispatcher) straight after construction.
#include <gtest/gtest.h>

#include "daemon/state/plugin_lifecycle.hpp"
#include "extensions/plugin_instance_manager.hpp"
#include "extensions/plugin_packing.hpp"
#include "plugin_hooks/plugin_hook_scheduler.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::state {
namespace {

TEST(NoopLifecycleHostOps, ThePlaceholderRefusesAsUnavailable) {
  rt::TestRuntime rt;
  auto ops = PluginLifecycleHandle::placeholder(config::EffectiveConfig{})->host_ops();
  ASSERT_NE(dynamic_cast<NoopLifecycleHostOps*>(ops.get()), nullptr);
  auto r = rt.block_on(ops->execute_shell("demo", "true", std::nullopt, std::chrono::seconds(1)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "operation not available in this context: placeholder lifecycle host ops");
}

TEST(PluginLifecycleHandle, PlaceholderHasAQueueOfOneEmptyRegistriesAndADroppedEventChannel) {
  rt::TestRuntime rt;
  auto lifecycle = PluginLifecycleHandle::placeholder(config::EffectiveConfig{});
  EXPECT_EQ(lifecycle->hook_queue_capacity(), 1u);
  EXPECT_FALSE(lifecycle->parts().facets->get("execute").has_value());
  EXPECT_TRUE(lifecycle->parts().event_sender.is_closed());
}

}  // namespace
}  // namespace ow::daemon::state

namespace ow::daemon::state {
namespace {

TEST(PluginPassAdmission, OnePassAtATimeAndDroppingReleases) {
  auto lifecycle = PluginLifecycleHandle::placeholder(config::EffectiveConfig{});
  PassAdmission& admission = lifecycle->admission();
  {
    std::optional<AdmittedPass> first = admission.try_admit();
    ASSERT_TRUE(first);
    EXPECT_FALSE(admission.try_admit());
    EXPECT_EQ(admission.in_flight(), 1u);
    EXPECT_EQ(first->observed_generation(), 0u);
    admission.record_publication();
  }
  EXPECT_EQ(admission.in_flight(), 0u);
  std::optional<AdmittedPass> second = admission.try_admit();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->observed_generation(), 1u);
}

TEST(PluginPassAdmission, NothingPublishedAndUnknownAnswerChannel) {
  auto lifecycle = PluginLifecycleHandle::placeholder(config::EffectiveConfig{});
  EXPECT_TRUE(lifecycle->plugins_status_response().plugins.empty());
  EXPECT_TRUE(lifecycle->published_signature().empty());
  EXPECT_FALSE(lifecycle->take_plugin_interrogative_sender(core::InterrogativeId::new_v7()));
  EXPECT_TRUE(lifecycle->begin_approval("k"));
  EXPECT_FALSE(lifecycle->begin_approval("k"));
  lifecycle->end_approval("k");
  EXPECT_TRUE(lifecycle->begin_approval("k"));
}

// A registration shows "ready" while the instance manager holds a healthy slot of it, and
// "invalidated" once the slot is invalidated or when the manager holds none.
TEST(PluginLifecycleStatus, StateFollowsTheInstanceManager) {
  rt::TestRuntime rt;
  auto lifecycle = PluginLifecycleHandle::placeholder(config::EffectiveConfig{});
  auto declarations = extensions::PluginDeclarations::parse(R"({"name":"alpha","version":"1.0.0","description":"d"})");
  ASSERT_TRUE(declarations);
  auto bytes = extensions::pack_plugin(std::string("\0asm\1\0\0\0", 8), *declarations, {});
  ASSERT_TRUE(bytes) << bytes.error().display();
  auto package = extensions::parse_plugin_package_v1(*bytes);
  ASSERT_TRUE(package);
  auto manager = lifecycle->instance_manager();
  auto prepared = rt.block_on(manager->reload({extensions::PluginLoadSpec{*package, std::nullopt, {}}}));
  ASSERT_TRUE(prepared.failures.empty()) << prepared.failures[0].error.display();
  ASSERT_TRUE(manager->commit_prepared(*prepared.manager));

  PluginRegistrationMap map;
  map["alpha"].version = "1.0.0";
  map["beta"].version = "2.0.0";
  lifecycle->publish_registrations(map);
  auto states = [&] {
    std::vector<std::string> out;
    for (const auto& entry : lifecycle->plugins_status_response().plugins)
      out.push_back(entry.name + " " + core::to_wire(entry.state).text);
    return out;
  };
  EXPECT_EQ(states(), (std::vector<std::string>{"alpha ready", "beta invalidated"}));
  manager->invalidate_matching_generation("alpha", 1, "trapped");
  EXPECT_EQ(states(), (std::vector<std::string>{"alpha invalidated", "beta invalidated"}));
}

// An entry carries its hook lane's health while the scheduler holds a lane of that plugin,
// and none otherwise.
TEST(PluginLifecycleStatus, HealthComesFromTheHookLanes) {
  auto lifecycle = PluginLifecycleHandle::placeholder(config::EffectiveConfig{});
  PluginRegistrationMap map;
  map["alpha"].version = "1.0.0";
  map["beta"].version = "2.0.0";
  lifecycle->publish_registrations(map);
  lifecycle->hook_scheduler()->register_validated(extensions::ValidatedPluginHooks{*core::PluginNameV1::make("alpha"), {}});
  const auto plugins = lifecycle->plugins_status_response().plugins;
  ASSERT_EQ(plugins.size(), 2u);
  ASSERT_TRUE(plugins[0].health);
  EXPECT_EQ(plugins[0].health->plugin_name.as_str(), "alpha");
  EXPECT_EQ(*plugins[0].health, lifecycle->hook_scheduler()->health_snapshot().at(0));
  EXPECT_FALSE(plugins[1].health);
}

}  // namespace
}  // namespace ow::daemon::state
