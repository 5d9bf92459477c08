// The two takeover views with a long markdown document above a short list of decisions: the
// plan hand-off review (approve in a new or the current context, refuse with feedback, or
// cancel) and the goal proposal (accept or reject). The dispatcher has drawn the title row.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/tui/state/app_state.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_theme/theme.hpp"

namespace ow::config {
struct TuiKeyboardConfig;
}

namespace ow::cli::tui {

// What the two views measured: the scrolled document and its mouse regions.
struct DocumentDraw {
  ScrollTriple scroll;
  std::vector<LayoutHitMap::Region> regions;
};

// Rows of the plan's choice block: the decisions, the feedback label, three feedback rows and
// the key hints.
std::uint16_t plan_choice_block_height(std::size_t decisions);

DocumentDraw render_plan_view(const InterrogativeTakeover& takeover, const PendingInterrogative& pending,
                              ::ow::tui::Buffer& buffer, ::ow::tui::Rect area, const tui_theme::Theme& theme,
                              const config::TuiKeyboardConfig& keyboard, std::uint64_t theme_generation);
DocumentDraw render_goal_view(const InterrogativeTakeover& takeover, const PendingInterrogative& pending,
                              ::ow::tui::Buffer& buffer, ::ow::tui::Rect area, const tui_theme::Theme& theme,
                              const config::TuiKeyboardConfig& keyboard, std::uint64_t theme_generation);

}  // namespace ow::cli::tui
