#include "extensions/plugin_extism.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/log/log.hpp"
#include "extensions/test_guests.hpp"

namespace ow::extensions {
namespace {

using ow::extensions::testing::guest_wasm;

using ow::extensions::testing::guest_instance;

TEST(PluginExtism, CGuestEchoesReadsConfigurationAndKeepsVariables) {
  PluginModuleSpec spec;
  spec.config = {{"greeting", "hello there"}, {"count", "3"}};
  auto instance = guest_instance("c_guest", spec);
  ASSERT_TRUE(instance) << instance.error();
  PluginInstance& guest = **instance;

  EXPECT_EQ(guest.call("echo", "ping \x01 pong").value_or("?"), "ping \x01 pong");
  EXPECT_EQ(guest.call("echo", "").value_or("?"), "");
  EXPECT_EQ(guest.call("config", "greeting").value_or("?"), "hello there");
  EXPECT_EQ(guest.call("config", "count").value_or("?"), "3");
  EXPECT_EQ(guest.call("config", "absent").value_or("?"), "(none)");
  EXPECT_EQ(guest.call("counter", "").value_or("?"), "1");
  EXPECT_EQ(guest.call("counter", "").value_or("?"), "2");

  auto failed = guest.call("fail", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "guest refused the input");
  EXPECT_FALSE(guest.call("absent_export", ""));
}

TEST(PluginExtism, VariablesBelongToTheirInstance) {
  auto compiled = compile_plugin_wasm(guest_wasm("c_guest"), PluginModuleSpec{"guest", {}, {}});
  ASSERT_TRUE(compiled);
  auto a = PluginInstance::create(*compiled);
  auto b = PluginInstance::create(*compiled);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->call("counter", "").value_or("?"), "1");
  EXPECT_EQ((*a)->call("counter", "").value_or("?"), "2");
  EXPECT_EQ((*b)->call("counter", "").value_or("?"), "1");
}

TEST(PluginExtism, GuestStderrGoesToTheLog) {
  base::log::Capture capture;
  auto instance = guest_instance("c_guest");
  ASSERT_TRUE(instance) << instance.error();
  ASSERT_TRUE((*instance)->call("shout", "fire"));
  auto lines = capture.lines_with_message("plugin stderr");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("guest says fire"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"plugin\":\"guest\""), std::string::npos) << lines[0];
}

TEST(PluginExtism, ProcExitEndsTheCallWithItsCode) {
  auto instance = guest_instance("proc_exit");
  ASSERT_TRUE(instance) << instance.error();
  auto outcome = (*instance)->call("run", "");
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().find("code 3"), std::string::npos) << outcome.error();
}

TEST(PluginExtism, HostFunctionsAreBoundOnlyForApprovedCapabilities) {
  auto refused = guest_instance("ungranted_import");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("extism:host/user.ostrawind_plugin_shell_exec"), std::string::npos);

  PluginModuleSpec spec;
  spec.approved = {core::Capability::network, core::Capability::shell};
  auto granted = guest_instance("ungranted_import", spec);
  ASSERT_TRUE(granted) << granted.error();
  EXPECT_EQ((*granted)->call("run", "").value_or("?"), kHostFunctionsUnavailable);
}

TEST(PluginExtism, ModuleAboveTheMemoryLimitFailsToInstantiate) {
  auto instance = guest_instance("big_memory");
  ASSERT_FALSE(instance);
  EXPECT_NE(instance.error().find("2000 pages"), std::string::npos) << instance.error();
}

}  // namespace
}  // namespace ow::extensions
