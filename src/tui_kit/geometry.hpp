// Screen geometry in terminal cells. Every coordinate is u16; additions saturate at 65535 and
// subtractions stop at 0, so arithmetic near an edge never wraps around to a far-away cell.
#pragma once

#include <algorithm>
#include <cstdint>

namespace ow::tui {

constexpr std::uint16_t saturating_add(std::uint16_t a, std::uint16_t b) noexcept {
  const std::uint32_t sum = std::uint32_t{a} + b;
  return sum > 0xFFFF ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(sum);
}

constexpr std::uint16_t saturating_sub(std::uint16_t a, std::uint16_t b) noexcept {
  return a > b ? static_cast<std::uint16_t>(a - b) : std::uint16_t{0};
}

struct Position {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend constexpr bool operator==(Position, Position) = default;
};

struct Size {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend constexpr bool operator==(Size, Size) = default;
};

// Cells taken off each side: `horizontal` from the left and the right, `vertical` from the top
// and the bottom.
struct Margin {
  std::uint16_t horizontal = 0;
  std::uint16_t vertical = 0;
  friend constexpr bool operator==(Margin, Margin) = default;
};

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  constexpr std::uint16_t left() const noexcept { return x; }
  constexpr std::uint16_t top() const noexcept { return y; }
  // One past the last column and row; saturated, so a rectangle reaching past 65535 ends there.
  constexpr std::uint16_t right() const noexcept { return saturating_add(x, width); }
  constexpr std::uint16_t bottom() const noexcept { return saturating_add(y, height); }
  constexpr bool is_empty() const noexcept { return width == 0 || height == 0; }
  constexpr std::uint32_t area() const noexcept { return std::uint32_t{width} * height; }
  constexpr Position position() const noexcept { return {x, y}; }
  constexpr Size size() const noexcept { return {width, height}; }

  // x <= p.x < x + width and y <= p.y < y + height, with the sums saturating.
  constexpr bool contains(Position p) const noexcept {
    return p.x >= x && p.x < right() && p.y >= y && p.y < bottom();
  }

  // The cells both rectangles hold; empty (at the larger origin) when they do not overlap.
  constexpr Rect intersection(Rect other) const noexcept {
    const std::uint16_t x1 = std::max(x, other.x);
    const std::uint16_t y1 = std::max(y, other.y);
    const std::uint16_t x2 = std::min(right(), other.right());
    const std::uint16_t y2 = std::min(bottom(), other.bottom());
    return {x1, y1, saturating_sub(x2, x1), saturating_sub(y2, y1)};
  }

  // Shrunk by the margin on every side; a margin that eats the whole size leaves it empty.
  constexpr Rect inner(Margin m) const noexcept {
    const std::uint32_t dx = 2 * std::uint32_t{m.horizontal};
    const std::uint32_t dy = 2 * std::uint32_t{m.vertical};
    return {saturating_add(x, m.horizontal), saturating_add(y, m.vertical),
            static_cast<std::uint16_t>(width > dx ? width - dx : 0),
            static_cast<std::uint16_t>(height > dy ? height - dy : 0)};
  }

  friend constexpr bool operator==(Rect, Rect) = default;
};

}  // namespace ow::tui
