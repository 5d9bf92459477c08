#include "tui_kit/buffer.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "base/utf8.hpp"
#include "tui_kit/unicode/graphemes.hpp"

namespace ow::tui {

namespace {

// How far left a write looks for a wide glyph it breaks; graphemes wider than this are only
// contrived sequences (a letter carrying a row of skin-tone swatches).
constexpr std::uint16_t kGlyphReach = 7;

}  // namespace

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

Cell* Buffer::cell(Position p) noexcept {
  if (!area_.contains(p)) return nullptr;
  return &cells_[index_of(p.x, p.y)];
}

const Cell* Buffer::cell(Position p) const noexcept {
  if (!area_.contains(p)) return nullptr;
  return &cells_[index_of(p.x, p.y)];
}

Cell& Buffer::at(std::uint16_t x, std::uint16_t y) {
  Cell* c = cell({x, y});
  if (c == nullptr) {
    throw std::out_of_range("cell (" + std::to_string(x) + ", " + std::to_string(y) + ") is outside the buffer");
  }
  return *c;
}

const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const { return const_cast<Buffer*>(this)->at(x, y); }

void Buffer::break_glyph_covering(std::uint16_t x, std::uint16_t y) noexcept {
  const std::uint16_t reach = std::min<std::uint16_t>(kGlyphReach, saturating_sub(x, area_.x));
  for (std::uint16_t k = 1; k <= reach; ++k) {
    Cell& left = cells_[index_of(static_cast<std::uint16_t>(x - k), y)];
    if (left.symbol.width() > k) {
      left.symbol.set_blank();
      return;
    }
    // Only blanks can sit under a glyph; anything else ends the search.
    if (!left.symbol.is_blank()) return;
  }
}

Position Buffer::set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text, std::size_t max_width,
                             const Style& style) {
  if (y < area_.top() || y >= area_.bottom() || x >= area_.right()) return {x, y};
  // Columns left of the area count against the width but are not written.
  std::size_t remaining = std::min<std::size_t>(area_.right() - x, max_width);
  bool first = true;
  GraphemeCursor cursor(text);
  Grapheme g;
  std::string repaired;
  while (remaining > 0 && cursor.next(g)) {
    if (g.has_control || g.width == 0) continue;
    if (g.width > remaining) break;
    const auto end = static_cast<std::uint16_t>(x + g.width);
    if (x >= area_.x) {
      if (first) break_glyph_covering(x, y);
      Cell& c = cells_[index_of(x, y)];
      if (g.lossy) {
        repaired = base::utf8_lossy(g.bytes);
        c.symbol.assign(repaired, g.width);
      } else {
        c.symbol.assign(g.bytes, g.width);
      }
      c.set_style(style);
    }
    first = false;
    for (std::uint16_t covered = static_cast<std::uint16_t>(x + 1); covered < end; ++covered) {
      if (covered >= area_.x) cells_[index_of(covered, y)].reset();
    }
    x = end;
    remaining -= g.width;
  }
  return {x, y};
}

Position Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width) {
  std::uint16_t remaining = max_width;
  for (const Span& span : line.spans) {
    if (remaining == 0) break;
    const Position end = set_stringn(x, y, span.content, remaining, line.style.patch(span.style));
    remaining = saturating_sub(remaining, static_cast<std::uint16_t>(end.x - x));
    x = end.x;
  }
  return {x, y};
}

void Buffer::set_style(Rect rect, const Style& style) noexcept {
  const Rect r = rect.intersection(area_);
  for (std::uint16_t y = r.top(); y < r.bottom(); ++y) {
    for (std::uint16_t x = r.left(); x < r.right(); ++x) cells_[index_of(x, y)].set_style(style);
  }
}

void Buffer::reset() noexcept {
  for (Cell& c : cells_) c.reset();
}

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), Cell());
}

std::vector<CellUpdate> Buffer::diff(const Buffer& next) const {
  std::vector<CellUpdate> out;
  diff(next, out);
  return out;
}

void Buffer::diff(const Buffer& next, std::vector<CellUpdate>& out) const {
  out.clear();
  const Rect area = next.area_;
  // Against another area nothing on screen can be trusted: every cell counts as changed.
  const bool redraw_all = area != area_;
  std::size_t i = 0;
  for (std::uint16_t y = area.top(); y < area.bottom(); ++y) {
    // Cells still covered by a wide symbol of the new frame: the terminal draws that glyph
    // over them, so writing them would cut it, even when they changed underneath.
    unsigned to_skip = 0;
    // Cells a changed wide symbol (old or new) covered: written even when they look unchanged,
    // since the terminal's copy of them is gone.
    unsigned invalidated = 0;
    for (std::uint16_t x = area.left(); x < area.right(); ++x, ++i) {
      const Cell& current = next.cells_[i];
      const Cell* previous = redraw_all ? nullptr : &cells_[i];
      const bool changed = previous == nullptr || current != *previous;
      if (!current.skip && to_skip == 0 && (changed || invalidated > 0)) out.push_back({x, y, &current});
      const unsigned current_width = current.symbol.width();
      to_skip = std::max(to_skip > 0 ? to_skip - 1 : 0u, current_width > 0 ? current_width - 1 : 0u);
      const unsigned previous_width = previous == nullptr ? 0u : previous->symbol.width();
      const unsigned affected = changed ? std::max(current_width, previous_width) : 0u;
      invalidated = std::max(invalidated, affected);
      invalidated = invalidated > 0 ? invalidated - 1 : 0;
    }
  }
}

}  // namespace ow::tui
