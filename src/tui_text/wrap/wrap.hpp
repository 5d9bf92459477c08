// Styled lines into display rows that fit a width. Every character keeps its span's style
// across breaks, list items get a hanging indent, lines with emoji presentation selectors are
// re-wrapped until each row's drawn width fits, and link marks (character ranges of a source
// line) become display-column ranges on the rows that show them. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tui_kit/style.hpp"
#include "tui_kit/text.hpp"
#include "tui_text/wrap/plain.hpp"

namespace ow::tui_text {

// A marked range of one source line's characters [start, end); `link` is carried unchanged.
struct LinkMark {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t link = 0;
  friend bool operator==(const LinkMark&, const LinkMark&) = default;
};

// The part of a LinkMark one row shows: source positions [start, end) and display columns
// [start_col, end_col) counted from the row's left edge, indents included.
struct RowMark {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t link = 0;
  std::uint16_t start_col = 0;
  std::uint16_t end_col = 0;
  friend bool operator==(const RowMark&, const RowMark&) = default;
};

struct WrappedRow {
  std::vector<RowMark> marks;  // in the order of the line's marks, at most one each
  std::vector<tui::Span> spans;
  std::size_t source_line = 0;
  // The row's range of source characters. Rows of one line are contiguous from 0: white
  // space dropped at a break opens the next row's range.
  std::size_t start_char = 0;
  std::size_t end_char = 0;
  std::size_t aux = 0;  // the caller's; wrapping writes 0
  // A continuation row whose range starts on the white space the break dropped.
  bool after_space = false;
  friend bool operator==(const WrappedRow&, const WrappedRow&) = default;
};

// A line's characters, each with the style of its span; `style` points into the line, which
// must outlive the list. Ill-formed bytes read as one U+FFFD per maximal ill-formed subpart.
struct SourceChar {
  char32_t character = 0;
  const tui::Style* style = nullptr;
};
std::vector<SourceChar> source_characters(const tui::Line& line);

std::vector<WrappedRow> wrap_text(const tui::Text& text, std::uint16_t width);
// marks[i] holds the marks of line i; lines past the end of `marks` have none.
std::vector<WrappedRow> wrap_text_with_marks(const tui::Text& text, std::span<const std::vector<LinkMark>> marks,
                                             std::uint16_t width);
// Every row starts with an unstyled span of `indent` spaces; the text wraps at width - indent.
std::vector<WrappedRow> wrap_text_with_indent(const tui::Text& text, std::uint16_t width, std::size_t indent);
// No rows at all when `width` is 0 or `indent` is not below it.
std::vector<WrappedRow> wrap_styled_lines(const tui::Text& text, std::span<const std::vector<LinkMark>> marks,
                                          std::uint16_t width, std::size_t indent);

std::vector<WrappedRow> wrap_line(std::size_t line_index, const tui::Line& line, std::span<const LinkMark> line_marks,
                                  std::uint16_t width);

// The spans that show `text` in the styles of the source characters from `position` on,
// advancing `position` past the characters used. Source white space that `text` does not
// show is skipped; a character past the end of the source gets the default style. Adjacent
// characters of equal style share a span.
std::vector<tui::Span> styled_segment(std::string_view text, std::span<const SourceChar> source,
                                      std::size_t& position);

// The marks a row shows: `row_text` (without any indent) consumed source positions
// [start, end); columns start after `indent_width`.
std::vector<RowMark> row_marks(std::span<const LinkMark> line_marks, std::size_t start, std::size_t end,
                               std::span<const SourceChar> source, std::string_view row_text,
                               std::size_t indent_width);

// Puts an unstyled span of `indent` spaces in front and shifts the mark columns (saturating).
void prepend_row_indent(WrappedRow& row, std::size_t indent);

}  // namespace ow::tui_text
