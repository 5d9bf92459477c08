#include "tui_text/code/plain_code.hpp"

#include <algorithm>
#include <string>

#include "tui_kit/unicode/graphemes.hpp"
#include "tui_kit/unicode/width.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::tui_text {

namespace {

bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::vector<std::string_view> code_display_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, feed - start));
    start = feed + 1;
  }
  return lines;
}

tui::Line expand_tabs(tui::Line line) {
  const bool has_tab = std::any_of(line.spans.begin(), line.spans.end(), [](const tui::Span& span) {
    return span.content.find('\t') != std::string::npos;
  });
  if (!has_tab) return line;

  std::vector<tui::Span> spans;
  std::size_t column = 0;
  for (tui::Span& span : line.spans) {
    if (span.content.find('\t') == std::string::npos) {
      column += tui::str_width(span.content);
      spans.push_back(std::move(span));
      continue;
    }
    const std::string_view text = span.content;
    std::size_t piece = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      if (text[pos] == '\t') {
        if (pos > piece) spans.push_back({std::string(text.substr(piece, pos - piece)), span.style});
        const std::size_t spaces = 4 - column % 4;
        spans.push_back({std::string(spaces, ' '), span.style});
        column += spaces;
        ++pos;
        piece = pos;
        continue;
      }
      const tui::DecodedChar d = tui::decode_char(text, pos);
      if (!is_control(d.code_point)) column += static_cast<std::size_t>(tui::char_width(d.code_point));
      pos += d.length;
    }
    if (piece < text.size()) spans.push_back({std::string(text.substr(piece)), span.style});
  }
  line.spans = std::move(spans);
  return line;
}

tui::Line plain_code_line(std::string_view display_text, const tui::Style& style) {
  tui::Line line;
  line.spans.push_back({sanitize(display_text), style});
  return expand_tabs(std::move(line));
}

std::vector<tui::Line> plain_code_lines(std::string_view text, const tui::Style& style) {
  std::vector<tui::Line> lines;
  for (const std::string_view display : code_display_lines(text)) lines.push_back(plain_code_line(display, style));
  return lines;
}

}  // namespace ow::tui_text
