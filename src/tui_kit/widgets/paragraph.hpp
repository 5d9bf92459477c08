// Styled lines drawn into a rectangle, optionally inside a block. Without wrapping each line is
// one row, cut at the right edge on a grapheme boundary. With word wrapping (leading white
// space kept): a row breaks before a word that does not fit and the white space at the break
// is dropped, so white space never makes a row of its own (indentation the first word does
// not fit after is dropped too); a word wider than the row is broken between graphemes, on a
// fresh row after other words, right after the indentation otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tui_kit/buffer.hpp"
#include "tui_kit/text.hpp"
#include "tui_kit/widgets/block.hpp"

namespace ow::tui {

// Rows and columns scrolled off the top and the left; `x` applies only without wrapping.
struct ScrollOffset {
  std::uint16_t y = 0;
  std::uint16_t x = 0;
  friend constexpr bool operator==(ScrollOffset, ScrollOffset) = default;
};

struct Paragraph {
  Text text;
  Style style;  // painted over the whole area before anything else
  std::optional<Block> block;
  Alignment alignment = Alignment::Left;  // for lines without one of their own
  bool wrap = false;
  ScrollOffset scroll;

  void render(Rect area, Buffer& buffer) const;
  // The rows the paragraph takes at this width, the block's border rows included; 0 at width 0.
  std::size_t line_count(std::uint16_t width) const;
};

}  // namespace ow::tui
