// Colour literals in text ("#1e90ff", "rgb(30, 144, 255)", "hsv(210, 0.88, 1)") with the
// colour each stands for, so a renderer can paint a swatch beside it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ow::tui_text {

struct ColorChip {
  std::size_t start = 0;   // byte offset of the literal's first byte
  std::size_t end = 0;     // byte offset just after its last byte
  std::array<std::uint8_t, 3> rgb{};
  friend bool operator==(const ColorChip&, const ColorChip&) = default;
};

// In increasing order of start, never overlapping; offsets fall on character boundaries.
// Malformed literals are simply not chips. Linear in the text's length.
std::vector<ColorChip> find_color_chips(std::string_view text);

}  // namespace ow::tui_text
