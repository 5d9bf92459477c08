#include "daemon/agent_loop/phases/testing/tool_turn_testing.hpp"

#include "config/document/readers.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/shell_exec/shell_exec.hpp"
#include "providers/test/test_provider.hpp"

namespace ow::daemon::agent_loop::phases::testing {

config::TestProviderConfig provider_script(std::string_view yaml) {
  auto doc = config::parse_yaml(yaml);
  EXPECT_TRUE(doc) << yaml;
  auto parsed = config::read_document<config::TestProviderConfig>(doc ? *doc : config::DocumentValue());
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().display());
  return parsed ? *parsed : config::TestProviderConfig{};
}

ToolTurnTest::ToolTurnTest() = default;
ToolTurnTest::~ToolTurnTest() = default;

void ToolTurnTest::SetUp() {
  TurnRunnerImplTest::SetUp();
  services::FacetDefinition facet;
  facet.name = "execute";
  facet.effective_tools = {"shell_exec"};
  app_->services.facet_registry.exchange(std::make_shared<const services::InMemoryFacetRegistry>(
      std::vector<services::FacetDefinition>{std::move(facet)}));
  core::ToolMap tools;
  tools.emplace("shell_exec", std::make_shared<shell_exec::ShellExecTool>(
                                  app_->sessions_dir(), app_->session_id(),
                                  shell_process::ShellBehavior::from_process_env()));
  app_->services.tool_registry.exchange(std::make_shared<const core::ToolMap>(std::move(tools)));
  app_->permission_state.permission_monitor->store(core::PermissionMonitor{core::PermissionMonitor::Bypass{}});
  app_->session.shell_env.with([](core::SessionShellEnv& env) {
    env.env_vars = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/root"}};
  });
  config::ProviderConfig entry;
  entry.name = "scripted";
  entry.api_type = config::ApiType::Test;
  config::EffectiveConfig effective;
  effective.config.providers.push_back(entry);
  config_ = std::make_shared<const config::EffectiveConfig>(std::move(effective));
  app_->models.config.exchange(config_);
}

}  // namespace ow::daemon::agent_loop::phases::testing
