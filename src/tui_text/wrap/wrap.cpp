#include "tui_text/wrap/wrap.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/text_space.hpp"
#include "base/utf8.hpp"
#include "tui_kit/unicode/graphemes.hpp"
#include "tui_kit/unicode/width.hpp"

namespace ow::tui_text {

namespace {

constexpr std::size_t kMaxColumn = 0xFFFF;

std::size_t saturating_add_wrap(std::size_t a, std::size_t b) noexcept {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

std::uint16_t column(std::size_t value) noexcept { return static_cast<std::uint16_t>(std::min(value, kMaxColumn)); }

const tui::Style kDefaultStyle{};

// Skips source white space that the row text does not show; true when a source character is
// left for the row's next character.
bool seek(std::span<const SourceChar> source, std::size_t& p, std::size_t end, char32_t c) noexcept {
  while (p < end && source[p].character != c && base::is_unicode_whitespace(source[p].character)) ++p;
  return p < end;
}

// The line's characters, and the same joined into one valid UTF-8 text.
std::vector<SourceChar> read_line(const tui::Line& line, std::string* text) {
  std::size_t bytes = 0;
  for (const tui::Span& span : line.spans) bytes += span.content.size();
  std::vector<SourceChar> out;
  out.reserve(bytes);
  if (text != nullptr) text->reserve(bytes);
  for (const tui::Span& span : line.spans) {
    const std::string& s = span.content;
    for (std::size_t pos = 0; pos < s.size();) {
      const tui::DecodedChar d = tui::decode_char(s, pos);
      out.push_back({d.code_point, &span.style});
      if (text != nullptr) {
        if (d.valid) {
          text->append(s, pos, d.length);
        } else {
          base::append_utf8(*text, d.code_point);
        }
      }
      pos += d.length;
    }
  }
  return out;
}

// The continuation indent of a list item: n leading spaces, then "• ", "- " or "* " (n + 2)
// or d ASCII digits and ". " (n + d + 2); none when that is not below the width.
std::size_t list_hanging_indent(std::string_view text, std::size_t width) {
  std::size_t n = 0;
  while (n < text.size() && text[n] == ' ') ++n;
  const std::string_view rest = text.substr(n);
  std::size_t h = 0;
  if (rest.starts_with("\u2022 ") || rest.starts_with("- ") || rest.starts_with("* ")) {
    h = saturating_add_wrap(n, 2);
  } else {
    std::size_t d = 0;
    while (d < rest.size() && rest[d] >= '0' && rest[d] <= '9') ++d;
    if (d > 0 && rest.substr(d).starts_with(". ")) h = saturating_add_wrap(saturating_add_wrap(n, d), 2);
  }
  return h < width ? h : 0;
}

// Rows whose drawn width (emoji presentation included) passes the width are wrapped again,
// narrower by the largest excess, until they fit or the width is down to 1.
void correct_emoji_rows(std::string_view text, std::string_view indent, std::uint16_t width,
                        std::vector<std::string>& rows) {
  std::uint16_t current = width;
  while (current >= 2 && !rows.empty()) {
    std::size_t overflow = 0;
    for (const std::string& row : rows) {
      const std::size_t drawn = tui::str_width(row);
      if (drawn > width) overflow = std::max(overflow, drawn - width);
    }
    if (overflow == 0) break;
    current = static_cast<std::uint16_t>(overflow >= current ? 1 : current - overflow);
    rows = wrap_plain(text, indent, current);
  }
}

}  // namespace

std::vector<SourceChar> source_characters(const tui::Line& line) { return read_line(line, nullptr); }

std::vector<tui::Span> styled_segment(std::string_view text, std::span<const SourceChar> source,
                                      std::size_t& position) {
  std::vector<tui::Span> spans;
  const tui::Style* open = nullptr;
  std::string content;
  for (std::size_t pos = 0; pos < text.size();) {
    const tui::DecodedChar d = tui::decode_char(text, pos);
    const tui::Style* style = &kDefaultStyle;
    if (seek(source, position, source.size(), d.code_point)) {
      // A different character that is not white space is still the one shown here.
      style = source[position].style;
      position = saturating_add_wrap(position, 1);
    }
    if (open == nullptr || (style != open && *style != *open)) {
      if (!content.empty()) spans.push_back({std::move(content), *open});
      content.clear();
      open = style;
    }
    content.append(text, pos, d.length);
    pos += d.length;
  }
  if (!content.empty()) spans.push_back({std::move(content), *open});
  return spans;
}

std::vector<RowMark> row_marks(std::span<const LinkMark> line_marks, std::size_t start, std::size_t end,
                               std::span<const SourceChar> source, std::string_view row_text,
                               std::size_t indent_width) {
  std::vector<RowMark> out;
  if (line_marks.empty()) return out;
  end = std::min(end, source.size());
  // positions[k]: the source position of the row's k-th character; the characters that have
  // one come first. columns[k]: the width of the characters before the k-th.
  std::vector<std::size_t> positions;
  std::vector<std::size_t> columns{indent_width};
  std::size_t q = start;
  for (std::size_t pos = 0; pos < row_text.size();) {
    const tui::DecodedChar d = tui::decode_char(row_text, pos);
    if (seek(source, q, end, d.code_point)) positions.push_back(q++);
    columns.push_back(saturating_add_wrap(columns.back(), tui::str_width(row_text.substr(pos, d.length))));
    pos += d.length;
  }
  for (const LinkMark& mark : line_marks) {
    const auto first = std::lower_bound(positions.begin(), positions.end(), mark.start);
    const auto past = std::lower_bound(first, positions.end(), mark.end);
    if (first == past) continue;
    const auto f = static_cast<std::size_t>(first - positions.begin());
    const auto l = static_cast<std::size_t>(past - positions.begin()) - 1;
    if (columns[f] >= columns[l + 1]) continue;
    out.push_back({positions[f], saturating_add_wrap(positions[l], 1), mark.link, column(columns[f]),
                   column(columns[l + 1])});
  }
  return out;
}

void prepend_row_indent(WrappedRow& row, std::size_t indent) {
  if (indent == 0) return;
  row.spans.insert(row.spans.begin(), tui::Span{std::string(indent, ' '), tui::Style{}});
  const std::size_t shift = std::min(indent, kMaxColumn);
  for (RowMark& mark : row.marks) {
    mark.start_col = column(mark.start_col + shift);
    mark.end_col = column(mark.end_col + shift);
  }
}

namespace {

// A line of printable ASCII narrower than the width, without links, is one row: its spans with
// the trailing spaces dropped and equal neighbours joined, just what the road below makes of it,
// without decoding, measuring and matching every character (a tool card's thousands of short
// output lines went that way).
std::optional<WrappedRow> short_ascii_row(std::size_t line_index, const tui::Line& line,
                                          std::span<const LinkMark> line_marks, std::uint16_t width) {
  if (!line_marks.empty()) return std::nullopt;
  std::size_t bytes = 0;
  std::size_t kept = 0;   // up to the last character that is not a space
  for (const tui::Span& span : line.spans) {
    for (const char c : span.content) {
      if (c < 0x20 || c > 0x7E) return std::nullopt;
      ++bytes;
      if (c != ' ') kept = bytes;
    }
  }
  if (bytes == 0 || bytes >= width) return std::nullopt;
  WrappedRow row;
  row.source_line = line_index;
  row.start_char = 0;
  row.end_char = kept;
  std::size_t left = kept;
  for (const tui::Span& span : line.spans) {
    if (left == 0) break;
    const std::string_view part = std::string_view(span.content).substr(0, left);
    left -= part.size();
    if (part.empty()) continue;
    if (!row.spans.empty() && row.spans.back().style == span.style) {
      row.spans.back().content.append(part);
    } else {
      row.spans.push_back({std::string(part), span.style});
    }
  }
  return row;
}

}  // namespace

std::vector<WrappedRow> wrap_line(std::size_t line_index, const tui::Line& line, std::span<const LinkMark> line_marks,
                                  std::uint16_t width) {
  if (std::optional<WrappedRow> row = short_ascii_row(line_index, line, line_marks, width)) return {std::move(*row)};
  std::string text;
  const std::vector<SourceChar> source = read_line(line, &text);
  if (source.empty()) {
    WrappedRow row;
    row.source_line = line_index;
    return {row};
  }
  const std::string indent(list_hanging_indent(text, width), ' ');

  std::vector<std::string> plain = wrap_plain(text, indent, width);
  if (text.find("\uFE0F") != std::string::npos) correct_emoji_rows(text, indent, width, plain);
  std::size_t skip = 0;
  if (plain.size() > 1 && base::is_unicode_blank(plain.front())) skip = 1;

  const std::size_t indent_width = indent.empty() ? 0 : tui::str_width(indent);
  std::vector<WrappedRow> rows;
  rows.reserve(plain.size() - skip);
  std::size_t p = 0;
  for (std::size_t k = skip; k < plain.size(); ++k) {
    const bool continuation = k > skip;
    WrappedRow row;
    row.source_line = line_index;
    std::string_view row_text = plain[k];
    std::size_t row_indent = 0;
    if (continuation) row.after_space = p < source.size() && base::is_unicode_whitespace(source[p].character);
    // Every plain row after the first carries the indent, also the one that opens the list
    // when the blank first row was dropped: read as text, its spaces would take the place of
    // source characters and shift every later character's style and position.
    if (k > 0 && !indent.empty()) {
      row_indent = indent_width;
      if (row_text.starts_with(indent)) {
        row.spans.push_back({indent, tui::Style{}});
        row_text.remove_prefix(indent.size());
      }
    }
    row.start_char = p;
    std::vector<tui::Span> spans = styled_segment(row_text, source, p);
    row.spans.insert(row.spans.end(), std::make_move_iterator(spans.begin()), std::make_move_iterator(spans.end()));
    row.end_char = p;
    row.marks = row_marks(line_marks, row.start_char, row.end_char, source, row_text, row_indent);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<WrappedRow> wrap_styled_lines(const tui::Text& text, std::span<const std::vector<LinkMark>> marks,
                                          std::uint16_t width, std::size_t indent) {
  std::vector<WrappedRow> out;
  if (width == 0 || indent >= width) return out;
  const auto inner = static_cast<std::uint16_t>(width - indent);
  for (std::size_t i = 0; i < text.lines.size(); ++i) {
    const std::span<const LinkMark> line_marks = i < marks.size() ? std::span<const LinkMark>(marks[i])
                                                                  : std::span<const LinkMark>();
    std::vector<WrappedRow> rows = wrap_line(i, text.lines[i], line_marks, inner);
    for (WrappedRow& row : rows) {
      prepend_row_indent(row, indent);
      out.push_back(std::move(row));
    }
  }
  return out;
}

std::vector<WrappedRow> wrap_text(const tui::Text& text, std::uint16_t width) {
  return wrap_styled_lines(text, {}, width, 0);
}

std::vector<WrappedRow> wrap_text_with_marks(const tui::Text& text, std::span<const std::vector<LinkMark>> marks,
                                             std::uint16_t width) {
  return wrap_styled_lines(text, marks, width, 0);
}

std::vector<WrappedRow> wrap_text_with_indent(const tui::Text& text, std::uint16_t width, std::size_t indent) {
  return wrap_styled_lines(text, {}, width, indent);
}

}  // namespace ow::tui_text
