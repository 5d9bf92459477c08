// The model-family colour token of a model name, for model names and badges.
#pragma once

#include <optional>
#include <string_view>

#include "tui_theme/token.hpp"

namespace ow::tui_theme {

// By substrings of the trimmed, ASCII-lower-cased name, tested in a fixed order (so
// "mimo-minimax" is MiMo); family_unknown for no name, a blank one, or no match.
ThemeToken family_token_for_model(std::optional<std::string_view> model_name);

}  // namespace ow::tui_theme
