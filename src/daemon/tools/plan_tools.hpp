// write_plan and edit_plan: the model's way to write and revise the session's active plan. Both
// are thin fronts over the context's plan writer, which picks the file and writes it; the tools
// only check the input, map the writer's failures to their texts and, for a write, return the
// deltas that make the new file the flagged, active plan.
#pragma once

#include <string>

#include "base/record/decl.hpp"
#include "core/tool/tool.hpp"

namespace ow::daemon::tools {

struct WritePlanInput {
  std::string content;
  friend bool operator==(const WritePlanInput&, const WritePlanInput&) = default;
};
OW_RL_DECLARE(WritePlanInput);

struct EditPlanInput {
  std::string old_string;
  std::string new_string;
  friend bool operator==(const EditPlanInput&, const EditPlanInput&) = default;
};
OW_RL_DECLARE(EditPlanInput);

class WritePlanTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
};

class EditPlanTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
};

}  // namespace ow::daemon::tools
