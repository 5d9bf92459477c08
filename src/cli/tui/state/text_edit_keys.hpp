// The key map of the multi-line text inputs: cursor moves, word and line deletions, and the
// text area's plain input for the rest. Its result tells the caller whether Up or Down at an
// edge is free for the history or a focus change.
#pragma once

#include <cstdint>

#include "cli/tui/state/prompt_input.hpp"
#include "tui_kit/widgets/text_area.hpp"

namespace ow::cli::tui {

inline constexpr std::uint8_t kTextEditChanged = 0;
inline constexpr std::uint8_t kTextEditMoved = 1;
inline constexpr std::uint8_t kTextEditNothing = 2;
inline constexpr std::uint8_t kTextEditEdge = 3;  // Up on the first row or Down on the last, without Shift

std::uint8_t apply_text_edit_key(PromptInput& owner, const ow::tui::Input& input);

}  // namespace ow::cli::tui
