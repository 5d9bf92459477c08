// The one-column vertical scrollbar of popups, lists and the prompt, and the offset that keeps
// a selected row of a bordered list visible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "cli/tui/state/scroll.hpp"  // scrollbar_thumb_height
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

// In the rectangle's last column: the thumb "█" in `accent`, the track "│" in `border`.
// Nothing when the viewport is 0, holds the whole content, or the rectangle is empty.
void render_scrollbar(::ow::tui::Rect rect, std::size_t content_height, std::size_t scroll_offset,
                      std::size_t viewport_height, ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme);
// The same inside the border of a bordered rectangle (nothing under 3 columns).
void render_block_scrollbar(::ow::tui::Rect rect, std::size_t content_height, std::size_t scroll_offset,
                            std::size_t viewport_height, ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme);
// First visible index of a bordered list `height` rows high that keeps `selected` visible.
std::uint16_t scroll_offset_for_selection(std::optional<std::size_t> selected, std::uint16_t height);

}  // namespace ow::cli::tui
