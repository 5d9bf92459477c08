// A style says what to change in a cell: the colours it sets (an absent colour leaves the
// cell's as it is) and the modifiers it adds and removes.
#pragma once

#include <optional>

#include "tui_kit/color.hpp"

namespace ow::tui {

struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  std::optional<Color> underline_color;
  Modifier add_modifier;
  Modifier sub_modifier;

  // `other` laid over this style: its set colours win, and its modifier changes are applied
  // after ours, so what it removes stays removed even if we added it, and the reverse.
  constexpr Style patch(const Style& other) const noexcept {
    Style out = *this;
    if (other.fg) out.fg = other.fg;
    if (other.bg) out.bg = other.bg;
    if (other.underline_color) out.underline_color = other.underline_color;
    out.add_modifier = (add_modifier & ~other.sub_modifier) | other.add_modifier;
    out.sub_modifier = (sub_modifier & ~other.add_modifier) | other.sub_modifier;
    return out;
  }

  friend constexpr bool operator==(const Style&, const Style&) = default;
};

}  // namespace ow::tui
