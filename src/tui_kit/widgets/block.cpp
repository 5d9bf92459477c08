#include "tui_kit/widgets/block.hpp"

namespace ow::tui {

namespace {

void put(Buffer& buffer, std::uint16_t x, std::uint16_t y, std::string_view symbol, const Style& style) {
  buffer.set_stringn(x, y, symbol, 1, style);
}

void render_title(const Line& title, Rect area, std::uint16_t y, Buffer& buffer) {
  const std::uint16_t available = saturating_sub(area.width, 2);
  if (available == 0) return;
  const std::size_t width = title.width();
  std::uint16_t x = saturating_add(area.x, 1);
  if (width < available) {
    const auto spare = static_cast<std::uint16_t>(available - width);
    const Alignment alignment = title.alignment.value_or(Alignment::Left);
    if (alignment == Alignment::Center) x = saturating_add(x, spare / 2);
    if (alignment == Alignment::Right) x = saturating_add(x, spare);
  }
  const auto end = static_cast<std::uint16_t>(area.right() - 1);
  buffer.set_line(x, y, title, saturating_sub(end, x));
}

}  // namespace

void Block::render(Rect area, Buffer& buffer) const {
  if (area.is_empty()) return;
  buffer.set_style(area, style);
  const std::uint16_t left = area.left();
  const std::uint16_t top = area.top();
  const std::uint16_t last_x = static_cast<std::uint16_t>(area.right() - 1);
  const std::uint16_t last_y = static_cast<std::uint16_t>(area.bottom() - 1);
  // Only the part that can lie inside the buffer is walked, so a huge area costs nothing.
  const Rect visible = area.intersection(buffer.area());
  for (std::uint16_t x = visible.left(); x < visible.right(); ++x) {
    put(buffer, x, top, "─", border_style);
    put(buffer, x, last_y, "─", border_style);
  }
  for (std::uint16_t y = visible.top(); y < visible.bottom(); ++y) {
    put(buffer, left, y, "│", border_style);
    put(buffer, last_x, y, "│", border_style);
  }
  put(buffer, left, top, "┌", border_style);
  put(buffer, last_x, top, "┐", border_style);
  put(buffer, left, last_y, "└", border_style);
  put(buffer, last_x, last_y, "┘", border_style);
  if (title) render_title(*title, area, top, buffer);
  if (title_bottom) render_title(*title_bottom, area, last_y, buffer);
}

}  // namespace ow::tui
