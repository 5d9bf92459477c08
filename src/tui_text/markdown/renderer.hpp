// The markdown renderer's core: parser events into styled lines with their links and marks,
// for a set of styles already taken from a theme. The theme-facing entry points
// (markdown/render.hpp) resolve the styles once per call and come here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tui_kit/style.hpp"
#include "tui_kit/text.hpp"
#include "tui_text/markdown/events.hpp"
#include "tui_text/markdown/output.hpp"

namespace ow::tui_text {

struct MarkdownStyles {
  tui::Style body;
  tui::Style accent;
  tui::Style muted;
  tui::Style code_inline;
  tui::Style link;
  // The swatch beside a colour literal.
  tui::Style (*chip)(std::uint8_t red, std::uint8_t green, std::uint8_t blue) = nullptr;
  // A code block's lines: a complete block, or (`open`) one still open when the text ends.
  std::function<std::vector<tui::Line>(std::string_view code, std::optional<std::string_view> language, bool open)>
      code;
};

// Texts longer than this, or with more lines, are shown plain.
inline constexpr std::size_t kMarkdownMaxBytes = 262'144;
inline constexpr std::size_t kMarkdownMaxLines = 4'000;

// Lines split at line feeds; a final line without one counts, a trailing one starts none.
// Counting stops past `limit`.
std::size_t count_markdown_lines(std::string_view text, std::size_t limit) noexcept;

// The whole path: limits, math delimiters, bare URLs, parsing, events. `width` only lays out
// tables.
MarkdownOutput render_markdown_styled(std::string_view text, const MarkdownStyles& styles,
                                      std::optional<std::size_t> width, bool math);

// The events of a parse, or a cut list of them: whatever is still open at the end is closed
// as a reply cut mid-stream needs (open code block, image, cell, row and table).
MarkdownOutput render_markdown_events(std::span<const MdEvent> events, const MarkdownStyles& styles,
                                      std::optional<std::size_t> width, bool math);

// One line per line-feed-separated piece (an empty final piece is none), terminal-safe, in
// `style`; no parsing, no links.
MarkdownOutput render_plain_lines(std::string_view text, const tui::Style& style);

// Pipe-table layout, exposed for its own tests.
struct BufferedCell {
  std::vector<tui::Span> spans;
  std::vector<LinkMark> marks;  // offsets count characters of the concatenated span text
};
struct WrappedCellLine {
  std::vector<tui::Span> spans;
  std::vector<LinkMark> marks;  // relative to the start of this line
  friend bool operator==(const WrappedCellLine&, const WrappedCellLine&) = default;
};
std::vector<WrappedCellLine> wrap_table_cell(const BufferedCell& cell, std::size_t width);
// Narrows the widest column (the rightmost of equals) by one until the sum fits `budget` or no
// column is wider than 3.
void fit_column_widths(std::vector<std::size_t>& widths, std::size_t budget);
std::vector<LinkMark> clip_link_marks(std::span<const LinkMark> marks, std::size_t start, std::size_t end);

}  // namespace ow::tui_text
