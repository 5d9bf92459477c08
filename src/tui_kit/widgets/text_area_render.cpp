// The text area as drawn: rows of the soft-wrapped text, the default scroll, the moves that
// follow drawn rows, and drawing into a buffer.
#include <algorithm>
#include <limits>

#include "tui_kit/soft_wrap.hpp"
#include "tui_kit/unicode/graphemes.hpp"
#include "tui_kit/unicode/utf8_steps.hpp"
#include "tui_kit/unicode/width.hpp"
#include "tui_kit/widgets/text_area.hpp"

namespace ow::tui {

namespace {

constexpr std::size_t kNoEnd = std::numeric_limits<std::size_t>::max();

// The segment that shows a cursor at character `col`: the first whose end is not before it,
// so a cursor at the end of a row that is not its line's last shows at the end of that row.
std::size_t segment_of(const std::vector<WrapSegment>& segments, std::size_t col) noexcept {
  std::size_t i = 0;
  while (i + 1 < segments.size() && segments[i].end_char < col) ++i;
  return i;
}

std::size_t width_of_chars(std::string_view line, std::size_t byte, std::size_t chars) noexcept {
  std::size_t width = 0;
  for (std::size_t k = 0; k < chars && byte < line.size(); ++k) {
    const DecodedChar d = decode_char(line, byte);
    width += static_cast<std::size_t>(char_width(d.code_point));
    byte += d.length;
  }
  return width;
}

// Whether the writer draws all of `text` within `columns`.
bool fits(std::string_view text, std::size_t columns) noexcept {
  GraphemeCursor cursor(text);
  Grapheme g;
  std::size_t used = 0;
  while (cursor.next(g)) {
    if (g.has_control || g.width == 0) continue;
    used += g.width;
    if (used > columns) return false;
  }
  return true;
}

}  // namespace

void TextArea::move_cursor_wrapped(CursorMove move, std::uint16_t width) {
  const bool vertical = move.kind() == CursorMoveKind::Up || move.kind() == CursorMoveKind::Down;
  if (!soft_wrap_ || !vertical) {
    move_cursor(move);
    return;
  }
  const std::string& line = lines_[cursor_.row];
  const std::vector<WrapSegment> segments = wrap_segments(line, width);
  const std::size_t s = segment_of(segments, cursor_.col);
  const std::size_t x = width_of_chars(line, segments[s].begin_byte, cursor_.col - segments[s].begin_char);

  std::size_t row = cursor_.row;
  std::vector<WrapSegment> target_segments;
  std::size_t t = 0;
  if (move.kind() == CursorMoveKind::Up) {
    if (s > 0) {
      target_segments = segments;
      t = s - 1;
    } else if (row > 0) {
      --row;
      target_segments = wrap_segments(lines_[row], width);
      t = target_segments.size() - 1;
    } else {
      return;
    }
  } else {
    if (s + 1 < segments.size()) {
      target_segments = segments;
      t = s + 1;
    } else if (row + 1 < lines_.size()) {
      ++row;
      target_segments = wrap_segments(lines_[row], width);
      t = 0;
    } else {
      return;
    }
  }
  const WrapSegment& target = target_segments[t];
  const std::string_view text = lines_[row];
  std::size_t col = target.begin_char;
  std::size_t used = 0;
  for (std::size_t b = target.begin_byte; b < target.end_byte;) {
    const DecodedChar d = decode_char(text, b);
    const auto w = static_cast<std::size_t>(char_width(d.code_point));
    if (used + w > x) break;
    used += w;
    b += d.length;
    ++col;
  }
  // The start of a later row is the end of the row before it and shows there.
  if (t > 0 && target.end_char > target.begin_char) col = std::max(col, target.begin_char + 1);
  cursor_ = {row, col};
}

void TextArea::render(Rect area, Buffer& buffer, std::optional<std::uint32_t> top_row) const {
  if (area.is_empty()) return;
  buffer.set_style(area, style_);
  const Style selected_style = style_.patch(selection_style_);
  std::optional<std::pair<TextPosition, TextPosition>> selection = selection_range();
  if (selection && selection->first == selection->second) selection.reset();

  // One row: the characters [begin_char, end_char) of a line, starting at its byte begin_byte.
  const auto draw_row = [&](std::size_t row, const WrapSegment& segment, std::uint16_t y) {
    const std::string_view line = std::string_view(lines_[row]).substr(
        segment.begin_byte, segment.end_byte == kNoEnd ? std::string_view::npos : segment.end_byte - segment.begin_byte);
    // The selected characters of this row, relative to its start.
    std::size_t lo = 0;
    std::size_t hi = 0;
    if (selection && selection->first.row <= row && row <= selection->second.row) {
      const std::size_t from = row == selection->first.row ? selection->first.col : 0;
      const std::size_t to = row == selection->second.row ? selection->second.col : kNoEnd;
      lo = std::max(from, segment.begin_char) - segment.begin_char;
      hi = std::min(to, segment.end_char);
      hi = hi > segment.begin_char ? hi - segment.begin_char : 0;
      if (hi < lo) hi = lo;
    }
    const Steps to_lo = advance_chars(line, 0, lo);
    const Steps to_hi = advance_chars(line, to_lo.byte, hi - lo);
    const std::string_view pieces[] = {line.substr(0, to_lo.byte), line.substr(to_lo.byte, to_hi.byte - to_lo.byte),
                                       line.substr(to_hi.byte)};
    std::uint16_t x = area.x;
    for (int i = 0; i < 3; ++i) {
      if (pieces[i].empty()) continue;
      const std::size_t columns = static_cast<std::size_t>(area.right() - x);
      x = buffer.set_stringn(x, y, pieces[i], columns, i == 1 ? selected_style : style_).x;
      // A glyph cut at the edge ends the row: what follows must not close the gap.
      if (i < 2 && !fits(pieces[i], columns)) return;
    }
  };

  if (!soft_wrap_) {
    const std::size_t v = cursor_.row;
    const std::size_t top = top_row ? std::size_t{*top_row} : (v + 1 > area.height ? v + 1 - area.height : 0);
    for (std::uint16_t i = 0; i < area.height; ++i) {
      const std::size_t row = top + i;
      if (row >= lines_.size()) break;
      draw_row(row, WrapSegment{0, kNoEnd, 0, kNoEnd, 0}, static_cast<std::uint16_t>(area.y + i));
    }
    return;
  }

  // Rows are counted for the lines up to the cursor's, and each line drawn is wrapped once.
  const std::uint16_t width = area.width;
  std::vector<std::size_t> first_rows;  // the first visual row of each line counted so far
  first_rows.reserve(cursor_.row + 1);
  std::size_t rows = 0;
  for (std::size_t r = 0; r < cursor_.row; ++r) {
    first_rows.push_back(rows);
    rows += wrap_row_count(lines_[r], width);
  }
  first_rows.push_back(rows);
  const std::vector<WrapSegment> cursor_segments = wrap_segments(lines_[cursor_.row], width);
  const std::size_t v = rows + segment_of(cursor_segments, cursor_.col);
  // v is below the total row count T, so max(0, min(T - h, v + 1 - h)) needs no T.
  const std::size_t top = top_row ? std::size_t{*top_row} : (v + 1 > area.height ? v + 1 - area.height : 0);

  // The line holding row `top`, and that row's index inside it.
  std::size_t row = 0;
  std::size_t skip = 0;
  if (top >= rows) {
    row = cursor_.row;
    std::size_t start = rows;
    while (true) {
      const std::size_t count =
          row == cursor_.row ? cursor_segments.size() : wrap_row_count(lines_[row], width);
      if (top < start + count) break;
      start += count;
      if (++row == lines_.size()) return;
    }
    skip = top - start;
  } else {
    row = static_cast<std::size_t>(std::upper_bound(first_rows.begin(), first_rows.end(), top) - first_rows.begin()) - 1;
    skip = top - first_rows[row];
  }

  std::uint16_t y = area.y;
  for (; row < lines_.size() && y < area.bottom(); ++row) {
    const std::vector<WrapSegment> own = row == cursor_.row ? std::vector<WrapSegment>{} : wrap_segments(lines_[row], width);
    const std::vector<WrapSegment>& segments = row == cursor_.row ? cursor_segments : own;
    for (std::size_t i = skip; i < segments.size() && y < area.bottom(); ++i) {
      draw_row(row, segments[i], y);
      ++y;
    }
    skip = 0;
  }
}

}  // namespace ow::tui
