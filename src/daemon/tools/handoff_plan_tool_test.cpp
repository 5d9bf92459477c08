#include "daemon/tools/handoff_plan_tool.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/tool/plan_handoff_outcome.hpp"
#include "daemon/tools/test_project.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::tools {
namespace {

using core::ToolOutput;

// Records the request and answers with a fixed result, or with a tool error when one is set.
class HandoffRecorder final : public core::PlanHandoffCoordinator {
 public:
  rt::Task<core::PlanHandoffOutcome> handoff_plan(std::shared_ptr<const core::PlanHandoffRequest> request) override {
    seen.push_back(*request);
    if (error) co_return core::PlanHandoffOutcome{std::unexpected(*error)};
    co_return core::PlanHandoffOutcome{ToolOutput::success("handed off")};
  }
  std::vector<core::PlanHandoffRequest> seen;
  std::optional<core::ToolError> error;
};

struct HandoffFixture {
  rt::TestRuntime rt;
  std::shared_ptr<HandoffRecorder> coordinator = std::make_shared<HandoffRecorder>();
  core::ToolContext context{"/tmp", {}, nullptr, "session", "agent"};
  HandoffFixture() { context.plan_handoff = coordinator; }
  ToolOutput run(const std::string& input) {
    HandoffPlanTool tool;
    return rt.block_on(tool.execute(boost::json::parse(input), context));
  }
};

TEST(HandoffPlanTool, PassesTheRequestOn) {
  struct Row {
    std::string input;
    core::PlanHandoffRequest want;
  };
  const std::vector<Row> rows = {
      {"{}", {"execute", std::nullopt}},
      {R"({"reason":"ignored"})", {"execute", std::nullopt}},
      {R"({"facet":" review "})", {" review ", std::nullopt}},
      {R"({"facet":"execute","confirm_plan_path":"plan-001.md"})", {"execute", "plan-001.md"}},
  };
  for (const Row& row : rows) {
    HandoffFixture f;
    const ToolOutput out = f.run(row.input);
    EXPECT_FALSE(out.is_error) << row.input << ": " << text_of(out);
    ASSERT_EQ(f.coordinator->seen.size(), 1u) << row.input;
    EXPECT_EQ(f.coordinator->seen[0], row.want) << row.input;
  }
}

TEST(HandoffPlanTool, RefusalsAndCoordinatorErrors) {
  HandoffFixture without;
  without.context.plan_handoff = nullptr;
  const ToolOutput unavailable = without.run("{}");
  EXPECT_TRUE(unavailable.is_error);
  EXPECT_EQ(text_of(unavailable), "operation not available in this context: plan handoff is unavailable in this context");

  HandoffFixture bad;
  const ToolOutput invalid = bad.run(R"({"facet":7})");
  EXPECT_TRUE(invalid.is_error);
  EXPECT_TRUE(text_of(invalid).starts_with("handoff_plan invalid input: ")) << text_of(invalid);
  EXPECT_TRUE(bad.coordinator->seen.empty());

  HandoffFixture failing;
  failing.coordinator->error = core::ToolError{core::ToolError::EditFailed{}};
  const ToolOutput failed = failing.run("{}");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(text_of(failed), "edit failed to apply");
}

}  // namespace
}  // namespace ow::daemon::tools
