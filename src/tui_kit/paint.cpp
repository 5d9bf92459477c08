#include "tui_kit/paint.hpp"

#include <algorithm>

namespace ow::tui {

void paint_spans_row(Buffer& buffer, Rect area, std::span<const Span> spans) {
  if (area.is_empty()) return;
  const std::uint16_t right = area.right();
  std::uint16_t x = area.x;
  for (const Span& span : spans) {
    if (x >= right) break;
    buffer.set_span(x, area.y, span, static_cast<std::uint16_t>(right - x));
    const std::size_t width = span.width();
    x = static_cast<std::uint16_t>(std::min<std::size_t>(std::size_t{x} + width, right));
  }
}

Position set_truncated_string(Buffer& buffer, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                              std::string_view text, const Style& style) {
  // The writer stops before the first grapheme that does not fit, which is the cut itself.
  return buffer.set_stringn(x, y, text, width, style);
}

}  // namespace ow::tui
