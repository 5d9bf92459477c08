// handoff_plan: the model submits its active plan for the operator's approval and hands the
// work to another facet. The tool only reads its input and picks the target facet; the
// hand-off itself (the plan directory checks, the question, the seal, the switch) belongs to
// the context's plan hand-off coordinator.
#pragma once

#include <optional>
#include <string>

#include "base/record/decl.hpp"
#include "core/tool/tool.hpp"

namespace ow::daemon::tools {

struct HandoffPlanInput {
  std::optional<std::string> facet;
  std::optional<std::string> confirm_plan_path;
  friend bool operator==(const HandoffPlanInput&, const HandoffPlanInput&) = default;
};
OW_RL_DECLARE(HandoffPlanInput);

inline constexpr std::string_view kDefaultHandoffFacet = "execute";

class HandoffPlanTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool is_foreground_control_tool() const override { return true; }
  bool requires_exclusive_batch() const override { return true; }
};

}  // namespace ow::daemon::tools
