// Resets every cell of a rectangle (what a popup does before it draws over other content).
#pragma once

#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"

namespace ow::tui {

struct Clear {
  // Also blanks a wide glyph just left of the rectangle whose second half reaches into it:
  // the terminal would otherwise keep showing that half inside the cleared area.
  void render(Rect area, Buffer& buffer) const;
};

}  // namespace ow::tui
