// What a facet switch asked for by a tool gives back: nothing on success, otherwise the tool
// error that explains the refusal.
#pragma once

#include <expected>

#include "core/error/tool_error.hpp"
#include "core/tool/tool_context.hpp"

namespace ow::core {

struct FacetSwitchOutcome {
  std::expected<void, ToolError> result;
};

}  // namespace ow::core
