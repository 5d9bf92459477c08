// The longer explanation of a provider error as `ostrawind exec` prints it: the same as the
// interface's, except that a context-too-large refusal names what an exec run can do (a run
// cannot use /compact, and it stops at the threshold instead of compacting).
#pragma once

#include <optional>
#include <string>

#include "core/error/provider_error.hpp"

namespace ow::core {

std::optional<std::string> exec_user_facing_detail(const ProviderError& error);

}  // namespace ow::core
