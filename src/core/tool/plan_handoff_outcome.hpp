// What the handoff_plan tool asks of the session's plan hand-off coordinator, and what it gets
// back: the model-visible result (an approval, a refusal, a cancellation) or the tool error
// that explains why the hand-off could not run.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/error/tool_error.hpp"
#include "core/tool/tool_context.hpp"
#include "core/tool/tool_output.hpp"

namespace ow::core {

struct PlanHandoffRequest {
  std::string facet;   // as the model wrote it
  std::optional<std::string> confirm_plan_path;
  friend bool operator==(const PlanHandoffRequest&, const PlanHandoffRequest&) = default;
};

struct PlanHandoffOutcome {
  std::expected<ToolOutput, ToolError> result;
};

}  // namespace ow::core
