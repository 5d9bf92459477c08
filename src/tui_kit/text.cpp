#include "tui_kit/text.hpp"

#include <algorithm>

#include "tui_kit/unicode/graphemes.hpp"
#include "tui_kit/unicode/width.hpp"

namespace ow::tui {

namespace {

// Characters as the lossy decoder reads them, so an ill-formed subpart counts once.
std::size_t count_chars(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += decode_char(text, pos).length) ++count;
  return count;
}

}  // namespace

std::size_t Span::width() const noexcept { return str_width(content); }

std::size_t Span::char_count() const noexcept { return count_chars(content); }

std::size_t Line::width() const noexcept {
  std::size_t total = 0;
  for (const Span& span : spans) total += span.width();
  return total;
}

std::size_t Line::char_count() const noexcept {
  std::size_t total = 0;
  for (const Span& span : spans) total += span.char_count();
  return total;
}

SpanPosition Line::locate_char(std::size_t char_offset) const noexcept {
  std::size_t remaining = char_offset;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::string& text = spans[i].content;
    std::size_t pos = 0;
    while (pos < text.size()) {
      if (remaining == 0) return {i, pos};
      pos += decode_char(text, pos).length;
      --remaining;
    }
  }
  return {spans.size(), 0};
}

std::size_t Text::width() const noexcept {
  std::size_t widest = 0;
  for (const Line& line : lines) widest = std::max(widest, line.width());
  return widest;
}

}  // namespace ow::tui
