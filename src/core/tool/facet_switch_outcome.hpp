// What a facet switch asked for by a tool gives back: nothing on success, otherwise the tool
// error that explains the refusal.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/error/tool_error.hpp"
#include "core/tool/tool_context.hpp"

namespace ow::core {

struct FacetSwitchOutcome {
  std::expected<void, ToolError> result;
  // What the tool error no longer says apart: the turn was cancelled while the switch waited for
  // its confirmation, or the facet's model pin (the text given) did not resolve.
  bool confirmation_cancelled = false;
  std::optional<std::string> unresolved_model_pin;
};

}  // namespace ow::core
