// Fuzzes the wrapper. Byte 0 is the width, byte 1 the left indent (low nibble) and the number
// of marks (high nibble), then two bytes per mark (start, end) on line 0; the rest is the text:
// 0xFD starts a new line, 0xFE a new span with its own style. Checks that every line's rows
// run contiguously from 0, that no non-space character is lost, reordered or restyled, that
// marks stay inside their rows, and that a row wider than the width holds one visible grapheme.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "tui_kit/unicode/graphemes.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace {

using ow::tui_text::LinkMark;
using ow::tui_text::WrappedRow;
namespace tui = ow::tui;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  __builtin_trap();
}

struct Visible {
  char32_t c;
  tui::Style style;
  bool operator==(const Visible&) const = default;
};

void add_visible(std::string_view text, const tui::Style& style, std::vector<Visible>& out) {
  for (std::size_t pos = 0; pos < text.size();) {
    const tui::DecodedChar d = tui::decode_char(text, pos);
    if (!ow::base::is_unicode_whitespace(d.code_point)) out.push_back({d.code_point, style});
    pos += d.length;
  }
}

// The text without its complete escape sequences (ESC "[" to a final byte, ESC "]" to BEL or
// ESC "\\"), whose characters the wrapper counts 0 wide only as a whole.
std::string without_escapes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::size_t end = 0;
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      for (std::size_t j = i + 2; j < s.size() && end == 0; ++j) {
        if (s[j] >= 0x40 && s[j] <= 0x7E) end = j + 1;
      }
    } else if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == ']') {
      for (std::size_t j = i + 2; j < s.size() && end == 0; ++j) {
        if (s[j] == '\a') end = j + 1;
        if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') end = j + 2;
      }
    }
    if (end != 0) {
      i = end - 1;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool is_indent(const tui::Span& span) {
  return span.style == tui::Style{} && !span.content.empty() && span.content.find_first_not_of(' ') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint16_t width = data[0];
  const std::size_t indent = data[1] & 0x0F;
  const std::size_t mark_count = data[1] >> 4;
  std::size_t at = 2;
  std::vector<std::vector<LinkMark>> marks(1);
  for (std::size_t k = 0; k < mark_count && at + 1 < size; ++k, at += 2) {
    marks[0].push_back({data[at], data[at + 1], k});
  }

  tui::Text text;
  text.lines.emplace_back();
  text.lines.back().spans.emplace_back();
  std::uint8_t style_index = 1;
  for (; at < size; ++at) {
    const auto b = static_cast<char>(data[at]);
    if (data[at] == 0xFD) {
      text.lines.emplace_back();
      text.lines.back().spans.emplace_back();
    } else if (data[at] == 0xFE) {
      text.lines.back().spans.push_back({"", tui::Style{.fg = tui::Color::indexed(style_index++)}});
    } else {
      text.lines.back().spans.back().content.push_back(b);
    }
  }
  // The first span of each line gets a style too, so content never looks like an indent.
  for (tui::Line& line : text.lines) line.spans.front().style.bg = tui::Color::indexed(7);

  const std::vector<WrappedRow> rows = ow::tui_text::wrap_styled_lines(text, marks, width, indent);
  if (width == 0 || indent >= width) {
    if (!rows.empty()) fail("rows without room");
    return 0;
  }

  std::size_t r = 0;
  for (std::size_t line_index = 0; line_index < text.lines.size(); ++line_index) {
    const tui::Line& line = text.lines[line_index];
    const std::vector<ow::tui_text::SourceChar> source = ow::tui_text::source_characters(line);
    std::vector<Visible> want, got;
    for (const ow::tui_text::SourceChar& c : source) {
      if (!ow::base::is_unicode_whitespace(c.character)) want.push_back({c.character, *c.style});
    }
    if (r >= rows.size() || rows[r].source_line != line_index) fail("a line without rows");
    std::size_t expected_start = 0;
    for (; r < rows.size() && rows[r].source_line == line_index; ++r) {
      const WrappedRow& row = rows[r];
      if (row.start_char != expected_start) fail("rows not contiguous");
      if (row.end_char < row.start_char || row.end_char > source.size()) fail("row range");
      expected_start = row.end_char;

      std::string whole;
      std::size_t k = 0;
      for (const tui::Span& span : row.spans) whole += span.content;
      while (k < row.spans.size() && is_indent(row.spans[k])) ++k;
      std::string content;
      for (std::size_t s = k; s < row.spans.size(); ++s) {
        add_visible(row.spans[s].content, row.spans[s].style, got);
        content += row.spans[s].content;
      }
      std::size_t visible_graphemes = 0;
      const std::string shown = without_escapes(content);
      tui::GraphemeCursor cursor(shown);
      tui::Grapheme g;
      while (cursor.next(g)) {
        if (ow::tui_text::per_char_width(g.bytes) > 0) ++visible_graphemes;
      }
      if (ow::tui_text::per_char_width(whole) > width && visible_graphemes != 1) fail("row too wide");

      for (const ow::tui_text::RowMark& m : row.marks) {
        if (m.start_col >= m.end_col) fail("empty mark columns");
        if (m.start >= m.end || m.start < row.start_char || m.end > row.end_char) fail("mark outside its row");
        if (line_index != 0 || m.link >= marks[0].size()) fail("mark from nowhere");
        const LinkMark& from = marks[0][m.link];
        if (m.start < from.start || m.end > from.end) fail("mark outside its link");
      }
    }
    if (got != want) fail("characters lost, reordered or restyled");
  }
  if (r != rows.size()) fail("rows past the last line");
  return 0;
}
