// A bordered box: all four borders in ┌ ┐ └ ┘ │ ─, an optional title on the top border row
// and one on the bottom row, a style painted over the whole area and one for the border.
#pragma once

#include <optional>

#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/style.hpp"
#include "tui_kit/text.hpp"

namespace ow::tui {

struct Block {
  Style style;         // painted over the whole area first
  Style border_style;  // over the border cells, on top of `style`
  // Drawn between the corners, clipped there, aligned by the line's alignment (left when
  // unset); title cells keep the border style under their own.
  std::optional<Line> title;
  std::optional<Line> title_bottom;

  // The area inside the borders.
  static constexpr Rect inner(Rect area) noexcept { return area.inner(Margin{1, 1}); }

  void render(Rect area, Buffer& buffer) const;
};

}  // namespace ow::tui
