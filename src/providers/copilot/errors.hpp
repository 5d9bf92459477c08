// How the Copilot bridge's failures reach the agent loop: every CopilotError and RuntimeError
// becomes a ProviderError whose kind steers retries and re-login prompts, and whose Copilot
// refusals are typed errors with a "copilot_" code and a one-line message.
#pragma once

#include "copilot/error.hpp"
#include "providers/provider.hpp"

#include <string>
#include <string_view>

namespace ow::providers::copilot {

inline constexpr std::string_view kProviderLogTarget = "ostrawind_providers::copilot";
// What a user who is not signed in to the Copilot CLI does.
inline constexpr std::string_view kSignInRemedy = "Install GitHub Copilot CLI and run `/login`.";

// The `other` kind with a machine code and a human message.
ProviderError typed_error(std::string code, std::string message);
// The first 600 characters (Unicode scalar values) of a detail text.
std::string cut_detail(std::string_view text);

// map_copilot_error and map_runtime_error: providers/copilot/mapping.hpp.

}  // namespace ow::providers::copilot
