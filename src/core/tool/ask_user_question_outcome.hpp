// What the question coordinator hands back to the ask_user_question tool: the result the model
// reads (an answer, or the operator's cancel as an error result), or the tool error of a wait
// that ended without an answer.
#pragma once

#include <expected>

#include "core/error/tool_error.hpp"
#include "core/tool/tool_output.hpp"

namespace ow::core {

struct AskUserQuestionOutcome {
  std::expected<ToolOutput, ToolError> result;
};

}  // namespace ow::core
