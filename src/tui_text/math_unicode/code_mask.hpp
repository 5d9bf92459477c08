// Which bytes of a markdown text are code: fenced and indented code blocks and inline code
// spans. Math delimiters, footnote markers and other pre-parse rewrites never look inside
// them. The mask is a cheap approximation of the parser's own view, computed afresh per text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace ow::tui_text {

// One flag per byte of the text it was computed for.
using CodeMask = std::vector<bool>;

struct IndentColumns {
  std::size_t columns = 0;  // a tab moves to the next multiple of 4
  std::size_t bytes = 0;    // the leading spaces and tabs walked
  friend bool operator==(const IndentColumns&, const IndentColumns&) = default;
};
IndentColumns indent_columns(std::string_view line) noexcept;

struct FenceOpener {
  char character = '`';  // '`' or '~'
  std::size_t length = 0;
  friend bool operator==(const FenceOpener&, const FenceOpener&) = default;
};
// At most 3 leading spaces (tabs do not count), then a run of at least 3 backticks or tildes;
// what follows the run is not examined.
std::optional<FenceOpener> parse_fence_opener(std::string_view line) noexcept;

// Sets the flags in [from, to), clipped to the mask.
void mark_code_range(CodeMask& mask, std::size_t from, std::size_t to) noexcept;

// Fenced blocks with their fence lines and line feeds, indented blocks (blank lines inside
// them too), inline code spans with their backticks, and the backticks of a run that opens
// no span. Linear in the text's length.
CodeMask mask_code_regions(std::string_view text);

}  // namespace ow::tui_text
