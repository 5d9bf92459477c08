// The cell buffer every frame is drawn into, and its diff against the previous frame.
//
// Text reaches cells through the writers (`set_stringn`, `set_span`, `set_line`), which walk
// graphemes and drop every one that holds a control character and every zero-width one that
// stands alone, so outside text cannot smuggle escape sequences into a cell. Cells can also be
// read and written directly; what is put there that way is the writer's own responsibility.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "tui_kit/color.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/style.hpp"
#include "tui_kit/symbol.hpp"
#include "tui_kit/text.hpp"

namespace ow::tui {

struct Cell {
  Symbol symbol;  // one grapheme; " " when blank
  Color fg;
  Color bg;
  Color underline_color;
  Modifier modifier;
  // Left alone by the diff: something else (an image, say) owns this cell on screen.
  bool skip = false;

  Cell& set_symbol(std::string_view text) {
    symbol.assign(text);
    return *this;
  }
  // Applies the style's set colours, then inserts its added and removes its removed modifiers.
  Cell& set_style(const Style& style) noexcept {
    if (style.fg) fg = *style.fg;
    if (style.bg) bg = *style.bg;
    if (style.underline_color) underline_color = *style.underline_color;
    modifier.insert(style.add_modifier);
    modifier.remove(style.sub_modifier);
    return *this;
  }
  // A blank in the default style, skip cleared.
  void reset() noexcept { *this = Cell(); }

  friend bool operator==(const Cell&, const Cell&) = default;
};

// One cell of a diff: its position and the new cell, which lives in the buffer diffed against.
struct CellUpdate {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  const Cell* cell = nullptr;
};

class Buffer {
 public:
  Buffer() = default;
  // Filled with reset cells.
  explicit Buffer(Rect area);

  Rect area() const noexcept { return area_; }
  std::span<const Cell> content() const noexcept { return cells_; }
  std::span<Cell> content() noexcept { return cells_; }

  // Absolute screen coordinates; null outside the area.
  Cell* cell(Position p) noexcept;
  const Cell* cell(Position p) const noexcept;
  // Throws std::out_of_range outside the area (a programming error).
  Cell& at(std::uint16_t x, std::uint16_t y);
  const Cell& at(std::uint16_t x, std::uint16_t y) const;

  // Writes `text` from (x, y) rightwards, at most `max_width` columns and never past the area.
  // Stops before the first grapheme that does not fit; a wide grapheme blanks the cells it
  // covers, and a grapheme written over the second half of an older wide one blanks that one
  // too, so the later text is what shows. Reading stops once the width is used up. Returns
  // the position after the last column written (x itself when nothing was).
  Position set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text, std::size_t max_width,
                       const Style& style);
  Position set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style) {
    return set_stringn(x, y, text, std::numeric_limits<std::size_t>::max(), style);
  }
  Position set_span(std::uint16_t x, std::uint16_t y, const Span& span, std::uint16_t max_width) {
    return set_stringn(x, y, span.content, max_width, span.style);
  }
  // Each span in the line's style patched with its own, one after another, advancing by what
  // was drawn; the line's style does not paint the rest of the row.
  Position set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width);

  // Applies the style to every cell of the rectangle that lies inside the area.
  void set_style(Rect rect, const Style& style) noexcept;
  // Every cell reset.
  void reset() noexcept;
  // A new area, every cell reset.
  void resize(Rect area);

  // The cells of `next` (same area) that must be written to turn this buffer's screen into
  // next's, in row-major order. A cell whose old or new symbol is wide also brings out the
  // cells that symbol covered; the cells under a wide symbol of `next` and cells with `skip`
  // never come out. Against a buffer of another area every cell of `next` counts as changed.
  std::vector<CellUpdate> diff(const Buffer& next) const;
  void diff(const Buffer& next, std::vector<CellUpdate>& out) const;

  friend bool operator==(const Buffer&, const Buffer&) = default;

 private:
  std::size_t index_of(std::uint16_t x, std::uint16_t y) const noexcept {
    return std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width + static_cast<std::uint16_t>(x - area_.x);
  }
  // Before (x, y) is overwritten: a wide symbol to its left whose glyph covers it is blanked.
  void break_glyph_covering(std::uint16_t x, std::uint16_t y) noexcept;

  Rect area_;
  std::vector<Cell> cells_;
};

}  // namespace ow::tui
