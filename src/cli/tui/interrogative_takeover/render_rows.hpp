// Row writing shared by the plan, goal, clarification and capability views.
#pragma once

#include <cstdint>
#include <string_view>

#include "tui_kit/buffer.hpp"

namespace ow::cli::tui {

// a - b, or 0 when b is larger.
inline std::uint16_t sat_sub(std::uint32_t a, std::uint32_t b) { return static_cast<std::uint16_t>(a > b ? a - b : 0); }

// Rows are relative to the area; nothing is drawn at or past `limit`.
struct TakeoverRows {
  ::ow::tui::Buffer& buffer;
  ::ow::tui::Rect area;
  std::uint16_t limit;
  bool text(std::uint16_t row, std::string_view s, const ::ow::tui::Style& style, std::uint16_t x = 0) const {
    if (row >= limit || row >= area.height || x >= area.width) return false;
    buffer.set_stringn(static_cast<std::uint16_t>(area.x + x), static_cast<std::uint16_t>(area.y + row), s,
                       static_cast<std::uint16_t>(area.width - x), style);
    return true;
  }
};

}  // namespace ow::cli::tui
