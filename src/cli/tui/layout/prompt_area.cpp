#include "cli/tui/layout/prompt_area.hpp"

#include <algorithm>

#include "tui_kit/soft_wrap.hpp"
#include "tui_kit/unicode/width.hpp"

namespace ow::cli::tui {

namespace {

namespace tk = ::ow::tui;

std::size_t byte_of_char(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen++ == chars) return i;
  }
  return s.size();
}

std::size_t rows_at(const tk::TextArea& area, std::uint16_t width) {
  std::size_t rows = 0;
  for (const auto& line : area.lines()) rows += std::max<std::size_t>(tk::wrap_row_count(line, std::max<std::uint16_t>(width, 1)), 1);
  return std::max<std::size_t>(rows, 1);
}

}  // namespace

void EditorPromptArea::draw(tk::Rect area, tk::Buffer& buffer, const tui_theme::Theme& theme, bool focused,
                            PromptRenderMode mode) {
  input_.render_prompt_input(area, buffer, theme, focused, reference_spans_, mode);
}

std::uint16_t TextAreaPromptArea::wrapped_rows(std::uint16_t width) const {
  return static_cast<std::uint16_t>(std::min<std::size_t>(rows_at(area_, width), 65535));
}

std::uint16_t TextAreaPromptArea::preferred_height(std::uint16_t width, std::uint16_t max_rows) const {
  if (max_rows == 0) return 0;
  const std::uint16_t rows = wrapped_rows(width);
  if (rows <= max_rows) return rows;
  return std::clamp<std::uint16_t>(wrapped_rows(width > 0 ? width - 1 : 0), 1, max_rows);
}

bool TextAreaPromptArea::needs_scrollbar(std::uint16_t width, std::uint16_t rows) const {
  return rows != 0 && wrapped_rows(width) > rows;
}

std::pair<std::size_t, std::size_t> TextAreaPromptArea::caret(std::uint16_t width) const {
  const tk::TextPosition cursor = area_.cursor();
  const auto& lines = area_.lines();
  const std::uint16_t w = std::max<std::uint16_t>(width, 1);
  std::size_t before = 0;
  for (std::size_t r = 0; r < cursor.row && r < lines.size(); ++r) {
    before += std::max<std::size_t>(tk::wrap_row_count(lines[r], w), 1);
  }
  if (cursor.row >= lines.size()) return {before, 0};
  const std::string& line = lines[cursor.row];
  const auto segments = tk::wrap_segments(line, w);
  if (segments.empty()) return {before, 0};
  std::size_t i = 0;
  while (i + 1 < segments.size() && segments[i].end_char < cursor.col) ++i;
  const tk::WrapSegment& seg = segments[i];
  const std::size_t end = byte_of_char(line, cursor.col);
  const std::size_t begin = std::min(seg.begin_byte, end);
  return {before + i, tk::str_width(std::string_view(line).substr(begin, end - begin))};
}

void TextAreaPromptArea::draw(tk::Rect area, tk::Buffer& buffer, const tui_theme::Theme& theme, bool focused,
                              PromptRenderMode) {
  if (area.is_empty()) return;
  const bool bar = needs_scrollbar(area.width, area.height);
  const std::uint16_t t = bar ? static_cast<std::uint16_t>(area.width - 1) : area.width;
  area_.set_style(theme.to_style(focused ? tui_theme::ThemeToken::body : tui_theme::ThemeToken::dim));
  const std::size_t total = rows_at(area_, t);
  const std::size_t scroll = prompt_scroll_offset(total, area.height, caret(t).first);
  area_.render(tk::Rect{area.x, area.y, t, area.height}, buffer, static_cast<std::uint32_t>(scroll));
}

}  // namespace ow::cli::tui
