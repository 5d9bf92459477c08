// How a sub-agent run ended. Reading never fails: a kind written by a newer daemon reads
// as `unknown`, which counts as a non-success and is never produced here.
#pragma once

#include <optional>
#include <string>

#include "base/record/decl.hpp"

namespace ow::core {

enum class SubagentResultKind { success, failure, cancelled, salvaged, unknown };
OW_RL_DECLARE(SubagentResultKind);

}  // namespace ow::core
