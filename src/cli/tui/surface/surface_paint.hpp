// Putting cards on the surface: the card background and insets, the render context, painting
// one card's visible rows into a buffer of its own, and placing it on the screen with the side
// bar, the focus overlay, the bar that joins agent cards across their gap and its mouse region.
#pragma once

#include <cstdint>
#include <vector>
#include <optional>
#include <span>
#include <string>

#include "cli/tui/surface/card.hpp"
#include "cli/tui/surface/convergence.hpp"
#include "cli/tui/surface/layout_cache.hpp"

namespace ow::cli::tui {

::ow::tui::Style card_background_style(CardKind kind, const tui_theme::Theme& theme);
std::uint16_t head_left_inset(const CardSlot& slot, const ConversationView& view);
CardRenderContext build_render_context(const CardSlot& slot, const tui_theme::Theme& theme, const ConversationView& view,
                                       const tui_text::CachedBody* body, std::uint8_t math);
std::string format_elapsed_ms(std::uint64_t milliseconds);

struct PaintRequest {
  const Card* card = nullptr;
  const CardRenderContext* context = nullptr;
  const CardSlot* slot = nullptr;
  const ConversationView* view = nullptr;
  std::uint16_t card_height = 0;
  std::uint16_t rows_to_skip = 0;   // the card's rows above the viewport
  std::uint16_t visible_rows = 0;
  std::uint16_t content_width = 0;
  ::ow::tui::Buffer* scratch = nullptr;  // content width by visible rows, at 0,0
};
struct PaintOutcome {
  std::uint16_t head_rows = 0;
  std::uint16_t rows_painted = 0;
  // A focused card's selection: per painted row, the scratch columns [start, end) it covers.
  struct SelectedColumns {
    std::uint16_t row = 0, start = 0, end = 0;
    friend bool operator==(const SelectedColumns&, const SelectedColumns&) = default;
  };
  std::vector<SelectedColumns> selected_columns;
};
PaintOutcome paint_card(const PaintRequest& request);

// The frame's geometry: the area's left column and top row, the layout width, the viewport rows.
struct LayoutArea {
  std::uint16_t x = 0, y = 0;
  std::uint16_t width = 0;
  std::uint16_t viewport_rows = 0;
};

bool is_agent_side(CardKind kind) noexcept;
::ow::tui::Rect content_rect(const CardSlot& slot, const LayoutArea& area, std::uint16_t top, std::uint16_t height);
struct SideBar {
  std::uint16_t column = 0;
  ::ow::tui::Style style;  // its foreground counts
};
std::optional<SideBar> side_bar_glyph(const CardSlot& slot, ::ow::tui::Rect content, const LayoutArea& area,
                                      const tui_theme::Theme& theme, const ConversationView& view);

// Paints one laid-out card's rows that lie in the viewport and records its region.
void paint_surface_card(const LayoutRow& row, const CardSlot& slot, const ConversationView& view, AppState& state,
                        const tui_theme::Theme& theme, LayoutFlags flags, const LayoutArea& area,
                        std::uint32_t top_row, ::ow::tui::Buffer& buffer);
// Joins two consecutive agent-side cards across the gap rows between them.
void paint_external_bar(const LayoutRow& upper, const CardSlot& upper_slot, const LayoutRow& lower,
                        const CardSlot& lower_slot, const ConversationView& view, const tui_theme::Theme& theme,
                        const LayoutArea& area, std::uint32_t top_row, ::ow::tui::Buffer& buffer);

}  // namespace ow::cli::tui
