// The tool over a real application state: preparations read the state's registry, settings and
// permission state, and the preparation cache keeps what preflight prepared for execute.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/tool/tool_output.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tool_flow/tool.hpp"

namespace ow::daemon::tool_flow {
namespace {

class Readable final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override {
    co_return core::ToolDefinition{"file_read", "r", boost::json::parse(R"({"type":"object"})"), std::nullopt, {}};
  }
  rt::Task<core::ToolOutput> execute(boost::json::value, const core::ToolContext&) const override {
    co_return core::ToolOutput::success("x");
  }
  bool callable_from_tool_flow() const override { return true; }
};

class ToolFlowState : public ::testing::Test {
 protected:
  ToolFlowState() {
    core::ToolMap registry{{"file_read", std::make_shared<Readable>()}};
    harness_.state()->services.tool_registry.store(std::move(registry));
  }
  std::string text_of(const core::ToolOutput& out) { return std::get<std::string>(out.content.value); }
  boost::json::value input(int n, bool background = false) {
    boost::json::object o{{"code", "1"}, {"name", "n" + std::to_string(n)}, {"tools", boost::json::array{"file_read"}}};
    if (background) o["background"] = true;
    return o;
  }
  routes::testing::RouteHarness harness_;
  ToolFlowTool tool_{std::weak_ptr<state::AppState>(harness_.state())};
};

TEST_F(ToolFlowState, TheSeventeenthPreparationEmptiesTheCacheFirst) {
  for (int i = 0; i < 16; ++i) ASSERT_FALSE(harness_.run(tool_.preflight(input(i), "")));
  EXPECT_EQ(tool_.cached_preparations(), 16u);
  ASSERT_FALSE(harness_.run(tool_.preflight(input(16), "")));
  EXPECT_EQ(tool_.cached_preparations(), 1u);
  // The same input again replaces its entry.
  ASSERT_FALSE(harness_.run(tool_.preflight(input(16), "")));
  EXPECT_EQ(tool_.cached_preparations(), 1u);
}

TEST_F(ToolFlowState, ExecuteTakesItsPreparationAndPreparesWithoutOne) {
  core::ToolContext context(std::filesystem::temp_directory_path(), core::SessionShellEnv{}, nullptr, "s", "a");
  ASSERT_FALSE(harness_.run(tool_.preflight(input(1, true), "")));
  EXPECT_EQ(tool_.cached_preparations(), 1u);
  // Without a background-job registrar the hand-off is refused, after the entry was taken.
  const core::ToolOutput handed = harness_.run(tool_.execute(input(1, true), context));
  EXPECT_TRUE(handed.is_error);
  EXPECT_NE(text_of(handed).find("background mode is not available in this execution context"), std::string::npos);
  EXPECT_EQ(tool_.cached_preparations(), 0u);
  // No preflight: execute prepares itself, and a refusal of the catalog is its answer.
  boost::json::object writer{{"code", "1"}, {"name", "w"}, {"tools", boost::json::array{"file_write"}}};
  const core::ToolOutput refused = harness_.run(tool_.execute(boost::json::value(writer), context));
  EXPECT_TRUE(refused.is_error);
  EXPECT_NE(text_of(refused).find("tool 'file_write' is not present in the active registry"), std::string::npos)
      << text_of(refused);
}

TEST_F(ToolFlowState, ConfiguredLimitsAndDenyGlobsApply) {
  auto config = std::make_shared<config::EffectiveConfig>(*harness_.state()->models.config.load());
  if (!config->config.daemon) config->config.daemon.emplace();
  config->config.daemon->tool_flow.mcp_tools_deny = {"file_*"};
  harness_.state()->models.config.store(config);
  auto refused = harness_.run(tool_.preflight(input(1), "wrap_"));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->is_error);
  EXPECT_TRUE(refused->is_invalid_input_rejection_with_display("wrap_", "tool_flow")) << text_of(*refused);
  EXPECT_NE(text_of(*refused).find("tool 'file_read' is denied by daemon.tool_flow.mcp_tools_deny"), std::string::npos);
  EXPECT_EQ(tool_.cached_preparations(), 0u);
}

}  // namespace
}  // namespace ow::daemon::tool_flow
