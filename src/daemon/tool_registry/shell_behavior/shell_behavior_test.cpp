#include "daemon/tool_registry/shell_behavior/shell_behavior.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"

namespace ow::daemon::tool_registry {
namespace {

config::Config with_shell(config::ShellCommand command, std::optional<std::string> init_script) {
  config::Config c;
  c.agent_behavior = config::AgentBehavior{};
  c.agent_behavior->shell.command = command;
  c.agent_behavior->shell.init_script = std::move(init_script);
  return c;
}

constexpr std::string_view kUnsupported =
    "agent_behavior.shell.command = \"powershell\" is not supported by this daemon; supported runtime command is "
    "\"bash\"";

class ShellBehaviorTest : public ::testing::Test {
 protected:
  base::TempDir tmp;
  void SetUp() override {
    std::ofstream(tmp / "init.sh") << "export A=1\n";
    std::filesystem::create_directories(tmp / "scripts");
    std::ofstream(tmp / "scripts" / "env.sh") << "export B=2\n";
  }
};

TEST_F(ShellBehaviorTest, ValidationOfTheShellBlock) {
  struct Case {
    std::optional<config::Config> config;
    std::optional<std::string> error_prefix;   // none: valid
  };
  const std::string init_prefix =
      "agent_behavior.shell.init_script must be a project-relative existing file inside project_path: ";
  const std::vector<Case> cases = {
      {config::Config{}, std::nullopt},
      {with_shell(config::ShellCommand::bash, std::nullopt), std::nullopt},
      {with_shell(config::ShellCommand::bash, "init.sh"), std::nullopt},
      {with_shell(config::ShellCommand::bash, "scripts/env.sh"), std::nullopt},
      {with_shell(config::ShellCommand::powershell, "missing.sh"), std::string(kUnsupported)},
      {with_shell(config::ShellCommand::powershell, std::nullopt), std::string(kUnsupported)},
      {with_shell(config::ShellCommand::bash, "missing.sh"), init_prefix + "missing.sh ("},
      {with_shell(config::ShellCommand::bash, "../outside.sh"), init_prefix + "../outside.sh ("},
      {with_shell(config::ShellCommand::bash, (tmp / "init.sh").string()), init_prefix + (tmp / "init.sh").string() + " ("},
  };
  for (const Case& c : cases) {
    auto result = validate_config_for_project(*c.config, tmp.path());
    if (!c.error_prefix) {
      EXPECT_TRUE(result) << result.error().display();
      continue;
    }
    ASSERT_FALSE(result);
    const std::string text = result.error().display();
    EXPECT_TRUE(text.starts_with(*c.error_prefix)) << text;
    EXPECT_TRUE(*c.error_prefix == kUnsupported || text.ends_with(")")) << text;
  }
}

TEST_F(ShellBehaviorTest, ALinkOutOfTheProjectIsRefused) {
  base::TempDir outside;
  std::ofstream(outside / "evil.sh") << "rm -rf /\n";
  std::filesystem::create_symlink(outside / "evil.sh", tmp / "link.sh");
  auto behavior = from_config_with_bash_path(with_shell(config::ShellCommand::bash, "link.sh"), "/bin/bash");
  ASSERT_TRUE(behavior);
  EXPECT_FALSE(resolved_init_script(*behavior, tmp.path()));
}

TEST_F(ShellBehaviorTest, ResolvedScriptIsAbsoluteInsideTheProject) {
  auto behavior = from_config_with_bash_path(with_shell(config::ShellCommand::bash, "scripts/env.sh"), "/bin/bash");
  ASSERT_TRUE(behavior);
  EXPECT_EQ(behavior->bash_path, "/bin/bash");
  EXPECT_EQ(behavior->init_script, "scripts/env.sh");
  auto resolved = resolved_init_script(*behavior, tmp.path());
  ASSERT_TRUE(resolved && *resolved);
  EXPECT_EQ(**resolved, std::filesystem::canonical(tmp / "scripts" / "env.sh"));
}

TEST_F(ShellBehaviorTest, RegistryFallsBackToTheDefaultOnABadBlock) {
  base::log::Capture logs;
  const ShellBehavior behavior = shell_behavior_from_config(with_shell(config::ShellCommand::powershell, "init.sh"));
  EXPECT_EQ(behavior, ShellBehavior::from_process_env());
  const auto lines = logs.lines_with_message(
      "build_core_tool_registry: falling back to default shell behavior after invalid shell config");
  ASSERT_EQ(lines.size(), 1u);
  // The block itself is never checked against the disk here.
  EXPECT_EQ(shell_behavior_from_config(with_shell(config::ShellCommand::bash, "missing.sh")).init_script, "missing.sh");
}

}  // namespace
}  // namespace ow::daemon::tool_registry
