// The line the instructions card shows, and copies, for one loaded instruction file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/surface/card.hpp"

namespace ow::cli::tui {

// A path under the view's base directory (whole components) relative to it, the base itself
// as the empty label, any other path as given; always through `sanitize`.
std::string instruction_file_label(const CardRenderContext& context, std::string_view path);

// The card's lines, one label per path in the entry's order.
std::vector<std::string> instruction_lines(const ConversationView& view, const entry::AgentInstructions& instructions);

}  // namespace ow::cli::tui
