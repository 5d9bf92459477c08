// Pipe tables: the rows buffered while their events arrived, laid out as left-aligned columns
// that fit the renderer's width, cell text wrapped inside its column.
#include <algorithm>
#include <limits>
#include <string>

#include "base/utf8.hpp"
#include "tui_kit/unicode/graphemes.hpp"
#include "tui_kit/unicode/width.hpp"
#include "tui_text/markdown/render_state.hpp"
#include "tui_text/wrap/plain.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::tui_text {

namespace {

constexpr std::size_t kMinColumnWidth = 3;
constexpr std::string_view kSeparator = " \xE2\x94\x82 ";   // " │ "
constexpr std::string_view kCross = "\xE2\x94\x80\xE2\x94\xBC\xE2\x94\x80";  // "─┼─"
constexpr std::string_view kRule = "\xE2\x94\x80";  // "─"

std::size_t saturating_add_table(std::size_t a, std::size_t b) noexcept {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

std::string cell_text(const std::vector<tui::Span>& spans) {
  std::string text;
  for (const tui::Span& span : spans) text.append(span.content);
  return text;
}

std::size_t count_chars(const std::vector<tui::Span>& spans) noexcept {
  std::size_t n = 0;
  for (const tui::Span& span : spans) {
    for (const char c : span.content) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }
  return n;
}

}  // namespace

// Computed level by level rather than a column at a time, so a wide table costs a few passes
// over its columns: at the final level L every column wider than L is at L, and the rightmost
// of those give up the last columns one each.
void fit_column_widths(std::vector<std::size_t>& widths, std::size_t budget) {
  const auto sum_at = [&](std::size_t level) {
    std::size_t sum = 0;
    for (const std::size_t w : widths) sum = saturating_add_table(sum, std::min(w, level));
    return sum;
  };
  std::size_t widest = 0;
  for (const std::size_t w : widths) widest = std::max(widest, w);
  if (sum_at(widest) <= budget) return;
  if (sum_at(kMinColumnWidth) >= budget) {
    for (std::size_t& w : widths) w = std::min(w, kMinColumnWidth);
    return;
  }
  // The least level whose sum reaches the budget; the sum at the minimum stays below it.
  std::size_t low = kMinColumnWidth;
  std::size_t high = widest;
  while (high - low > 1) {
    const std::size_t mid = low + (high - low) / 2;
    if (sum_at(mid) >= budget) {
      high = mid;
    } else {
      low = mid;
    }
  }
  const std::size_t level = high;
  std::size_t excess = sum_at(level) - budget;
  for (std::size_t& w : widths) w = std::min(w, level);
  for (std::size_t i = widths.size(); i-- > 0 && excess > 0;) {
    if (widths[i] == level) {
      --widths[i];
      --excess;
    }
  }
}

std::vector<LinkMark> clip_link_marks(std::span<const LinkMark> marks, std::size_t start, std::size_t end) {
  std::vector<LinkMark> out;
  for (const LinkMark& mark : marks) {
    const std::size_t from = std::max(mark.start, start);
    const std::size_t to = std::min(std::max(mark.end, start), end);
    if (from < to) out.push_back({from - start, to - start, mark.link});
  }
  return out;
}

std::vector<WrappedCellLine> wrap_table_cell(const BufferedCell& cell, std::size_t width) {
  const std::string text = cell_text(cell.spans);
  if (text.empty()) return {WrappedCellLine{}};
  tui::Line line;
  line.spans = cell.spans;
  const std::vector<SourceChar> source = source_characters(line);
  const auto columns = static_cast<std::uint16_t>(std::min<std::size_t>(width, std::numeric_limits<std::uint16_t>::max()));
  std::vector<WrappedCellLine> out;
  std::size_t cursor = 0;
  for (const std::string& row : wrap_plain(text, "", columns)) {
    const char32_t first = row.empty() ? U'\0' : tui::decode_char(row, 0).code_point;
    std::size_t window = cursor;
    while (window < source.size() && base::is_unicode_whitespace(source[window].character) &&
           source[window].character != first) {
      ++window;
    }
    WrappedCellLine wrapped;
    wrapped.spans = styled_segment(row, source, cursor);
    wrapped.marks = clip_link_marks(cell.marks, window, cursor);
    out.push_back(std::move(wrapped));
  }
  if (out.empty()) out.emplace_back();
  return out;
}

void MarkdownRenderState::finish_table_row() {
  if (row_cells_.empty()) return;
  rows_.push_back({std::move(row_cells_), in_head_});
  row_cells_.clear();
}

void MarkdownRenderState::render_table() {
  std::vector<BufferedRow> rows = std::move(rows_);
  rows_.clear();
  if (rows.empty()) return;
  ensure_blank_line();
  const tui::Style header = styles_.accent;
  const tui::Style body = styles_.body;
  const tui::Style rule = styles_.muted;

  std::size_t columns = 0;
  for (const BufferedRow& row : rows) columns = std::max(columns, row.cells.size());
  if (columns == 0) return;

  std::vector<std::size_t> widths(columns, kMinColumnWidth);
  for (const BufferedRow& row : rows) {
    for (std::size_t c = 0; c < row.cells.size(); ++c) {
      widths[c] = std::max(widths[c], tui::str_width(cell_text(row.cells[c].spans)));
    }
  }
  const std::size_t available = width_.value_or(std::numeric_limits<std::size_t>::max());
  std::size_t budget = 0;
  if (columns - 1 > std::numeric_limits<std::size_t>::max() / 3) {
    budget = columns;
  } else {
    const std::size_t separators = 3 * (columns - 1);
    budget = available > separators ? available - separators : 0;
  }
  budget = std::max(budget, columns);
  fit_column_widths(widths, budget);

  for (const BufferedRow& row : rows) {
    const tui::Style& row_style = row.is_header ? header : body;
    std::vector<std::vector<WrappedCellLine>> wrapped(columns);
    std::size_t height = 1;
    for (std::size_t c = 0; c < columns && c < row.cells.size(); ++c) {
      wrapped[c] = wrap_table_cell(row.cells[c], widths[c]);
      height = std::max(height, wrapped[c].size());
    }
    for (std::size_t index = 0; index < height; ++index) {
      tui::Line line;
      std::vector<LinkMark> marks;
      std::size_t offset = 0;
      for (std::size_t c = 0; c < columns; ++c) {
        if (c > 0) {
          line.spans.push_back({std::string(kSeparator), rule});
          offset = saturating_add_table(offset, 3);
        }
        static const WrappedCellLine kEmpty;
        const WrappedCellLine& cell = index < wrapped[c].size() ? wrapped[c][index] : kEmpty;
        for (const LinkMark& mark : cell.marks) {
          marks.push_back({saturating_add_table(mark.start, offset), saturating_add_table(mark.end, offset), mark.link});
        }
        std::size_t shown = 0;
        for (const tui::Span& span : cell.spans) {
          line.spans.push_back(span);
          shown = saturating_add_table(shown, span.width());
        }
        offset = saturating_add_table(offset, count_chars(cell.spans));
        if (shown < widths[c]) {
          line.spans.push_back({std::string(widths[c] - shown, ' '), row_style});
          offset = saturating_add_table(offset, widths[c] - shown);
        }
      }
      lines_.push_back(std::move(line));
      marks_.push_back(std::move(marks));
    }
    if (row.is_header) {
      std::string text;
      for (std::size_t c = 0; c < columns; ++c) {
        if (c > 0) text.append(kCross);
        for (std::size_t i = 0; i < widths[c]; ++i) text.append(kRule);
      }
      tui::Line line;
      line.spans.push_back({std::move(text), rule});
      append_output_line(std::move(line));
    }
  }
}

}  // namespace ow::tui_text
