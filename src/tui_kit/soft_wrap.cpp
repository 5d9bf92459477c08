#include "tui_kit/soft_wrap.hpp"

#include <algorithm>

#include "tui_kit/unicode/graphemes.hpp"
#include "tui_kit/unicode/width.hpp"

namespace ow::tui {

namespace {

// Walks the line and calls `close(segment)` for every row, the last one included.
template <class Close>
void walk_rows(std::string_view line, std::uint16_t width, Close&& close) {
  const std::size_t w = std::max<std::size_t>(1, width);
  WrapSegment current;
  std::size_t byte = 0;
  std::size_t chars = 0;
  while (byte < line.size()) {
    // ASCII without a table look-up: printable characters are 1, controls and DEL 0.
    const auto b = static_cast<unsigned char>(line[byte]);
    std::size_t length = 1;
    std::size_t c = b >= 0x20 && b < 0x7F ? 1 : 0;
    if (b >= 0x80) {
      const DecodedChar d = decode_char(line, byte);
      length = d.length;
      c = static_cast<std::size_t>(char_width(d.code_point));
    }
    if (current.end_char > current.begin_char && current.width + c > w) {
      close(current);
      current = WrapSegment{byte, byte, chars, chars, 0};
    }
    byte += length;
    ++chars;
    current.end_byte = byte;
    current.end_char = chars;
    current.width += c;
  }
  close(current);
}

}  // namespace

std::vector<WrapSegment> wrap_segments(std::string_view line, std::uint16_t width) {
  std::vector<WrapSegment> rows;
  walk_rows(line, width, [&](const WrapSegment& s) { rows.push_back(s); });
  return rows;
}

std::size_t wrap_row_count(std::string_view line, std::uint16_t width) noexcept {
  // No character is wider than its encoding is long (wide ones take three bytes or four), so
  // a line of at most `width` bytes fits on one row.
  if (line.size() <= std::max<std::size_t>(1, width)) return 1;
  std::size_t rows = 0;
  walk_rows(line, width, [&](const WrapSegment&) { ++rows; });
  return rows;
}

std::vector<std::string> wrap_lines_for_width(std::string_view line, std::uint16_t width) {
  std::vector<std::string> out;
  walk_rows(line, width, [&](const WrapSegment& s) { out.emplace_back(line.substr(s.begin_byte, s.end_byte - s.begin_byte)); });
  return out;
}

}  // namespace ow::tui
