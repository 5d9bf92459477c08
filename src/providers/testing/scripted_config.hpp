// The smallest configuration a daemon starts with: the offline scripted provider and one model,
// `tiny`, under "models:". Tests append their own models or blocks.
#pragma once

#include <string_view>

namespace ow::providers::testing {

inline constexpr std::string_view kScriptedProviderConfig =
    "providers:\n"
    "  scripted:\n"
    "    kind: {type: custom_open_ai_compatible}\n"
    "    protocol: test\n"
    "    url: \"http://127.0.0.1:9\"\n"
    "    auth: {type: no_auth}\n"
    "    test: {rules: [{matcher: {substring: x}, response: {text: y}}], default: error}\n"
    "models:\n"
    "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n";

}  // namespace ow::providers::testing
