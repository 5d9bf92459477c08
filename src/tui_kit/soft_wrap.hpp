// Soft wrapping of one line at any character: before a character that would overflow the
// width, the row is closed. Widths are per character (char_width; control and zero-width
// characters count 0 and stay on the current row), not per grapheme, so that every caller
// that counts rows gets the rows the text area draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ow::tui {

// One row of a wrapped line: its bytes and characters as [begin, end) offsets into the line,
// and its width in columns.
struct WrapSegment {
  std::size_t begin_byte = 0;
  std::size_t end_byte = 0;
  std::size_t begin_char = 0;
  std::size_t end_char = 0;
  std::size_t width = 0;
  friend bool operator==(const WrapSegment&, const WrapSegment&) = default;
};

// The rows of `line` at `width` (0 counts as 1). A character wider than the width sits alone
// on its row and overflows it; an empty line is one empty row. Never empty.
std::vector<WrapSegment> wrap_segments(std::string_view line, std::uint16_t width);
// How many rows wrap_segments would give, without keeping them.
std::size_t wrap_row_count(std::string_view line, std::uint16_t width) noexcept;

// The rows as texts.
std::vector<std::string> wrap_lines_for_width(std::string_view line, std::uint16_t width);

}  // namespace ow::tui
