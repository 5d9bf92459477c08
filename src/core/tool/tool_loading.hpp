// ToolLoading: when a model gets to see the tools (a setting of model configuration entries).
#pragma once

#include "base/record/decl.hpp"

namespace ow::core {

enum class ToolLoading { Eager = 0, NativeDeferred = 1, NoTools = 2 };
OW_RL_DECLARE(ToolLoading);

}  // namespace ow::core
