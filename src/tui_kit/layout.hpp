// Splitting a rectangle into consecutive pieces along one axis with fixed-length and minimum
// constraints. Deterministic, no solver: minimums outrank lengths, so when space is short the
// lengths give way first (from the last one back), then the minimums; space left over goes to
// the last Min piece, or to the last piece when there is no Min.
#pragma once

#include <cstdint>
#include <vector>

#include "tui_kit/geometry.hpp"

namespace ow::tui {

enum class Direction : std::uint8_t { Horizontal, Vertical };

struct Constraint {
  enum class Kind : std::uint8_t { Length, Min };
  Kind kind = Kind::Length;
  std::uint16_t value = 0;

  static constexpr Constraint length(std::uint16_t n) noexcept { return {Kind::Length, n}; }
  static constexpr Constraint min(std::uint16_t n) noexcept { return {Kind::Min, n}; }
  friend constexpr bool operator==(Constraint, Constraint) = default;
};

struct Layout {
  Direction direction = Direction::Vertical;
  std::vector<Constraint> constraints;

  // One rectangle per constraint, in order, covering the area along the direction.
  std::vector<Rect> split(Rect area) const;
};

}  // namespace ow::tui
