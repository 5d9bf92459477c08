// Row painters shared by every drawing routine: spans laid out one after another, and a text
// cut to a width.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/style.hpp"
#include "tui_kit/text.hpp"

namespace ow::tui {

// Paints the spans one after another on the top row of `area`, from its left edge: each is
// written clipped to the area's right edge and the next starts after the span's display width;
// painting stops at the right edge. Draws nothing into an empty area.
void paint_spans_row(Buffer& buffer, Rect area, std::span<const Span> spans);

// Writes the graphemes of `text` that fit in `width` columns from (x, y), cut before the first
// that would pass the width, in `style`; returns the position after the last column written.
Position set_truncated_string(Buffer& buffer, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                              std::string_view text, const Style& style);

}  // namespace ow::tui
