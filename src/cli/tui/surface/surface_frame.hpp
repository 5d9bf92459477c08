// One frame of the conversation surface: the layout width, the layout through the cache, the
// reading position kept while heights converge and content grows, following the bottom, the
// jump bar, the visible cards, the scrollbar, the memory bound of wrapped bodies and a few
// cards measured ahead. The surface state belongs to its owner (the screen layout, a sub-agent
// view); the viewport record it reconciles lives in the application state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "cli/tui/surface/card_identity.hpp"
#include "cli/tui/surface/convergence.hpp"
#include "cli/tui/surface/layout_cache.hpp"
#include "cli/tui/surface/surface_paint.hpp"

namespace ow::cli::tui {

inline constexpr std::uint64_t kWrappedBodyBudget = 50'000'000;
inline constexpr std::size_t kMeasureAheadPerFrame = 4;
inline constexpr std::string_view kJumpNewMessages = "new messages below (click to jump to end)";
inline constexpr std::string_view kJumpToEnd = "click to jump to end";

struct ConversationSurfaceState {
  LayoutCacheState layout;
  std::optional<ScrollAnchor> scroll_anchor;
  std::optional<CardKey> pending_reveal;
  std::uint64_t last_item_count = 0;
  std::array<std::uint64_t, 2> last_view_counters{};
  std::uint32_t last_total_height = 0;
  std::uint16_t last_viewport_rows = 0;
  std::uint16_t last_layout_width = 0;
  std::optional<std::uint32_t> last_offset;
  std::optional<LayoutResult> painted;
  std::uint32_t painted_top_row = 0;
  std::uint16_t painted_viewport_rows = 0;
  bool cards_unsettled = false;
  std::uint64_t measured_painting = 0;
  std::uint64_t measured_ahead = 0;
};

// The first of `keys` among the cards the surface laid out last; none before any frame.
std::optional<CardKey> first_laid_out_key(std::span<const CardKey> keys, const ConversationSurfaceState& surface);
// The last frame's row of a stable position, or none when the surface has no layout.
std::optional<LayoutRow> layout_row_for_stable_position(const ConversationSurfaceState& surface,
                                                        std::uint32_t position);

void render_conversation_surface(ConversationSurfaceState& surface, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                                 const ConversationView& view, AppState& state, const tui_theme::Theme& theme,
                                 LayoutFlags flags);

void render_surface_scrollbar(::ow::tui::Rect area, std::uint16_t viewport_rows, std::uint32_t total,
                              std::uint32_t top_row, ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme);

// Drops wrapped bodies, farthest from the viewport first and largest distance first, while the
// total is over the budget; bodies of cards in the viewport always stay.
void evict_wrapped_bodies(AppState& state, const LayoutResult& layout, std::uint32_t top_row,
                          std::uint16_t viewport_rows, std::uint64_t budget = kWrappedBodyBudget);

}  // namespace ow::cli::tui
