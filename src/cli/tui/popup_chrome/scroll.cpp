#include "cli/tui/popup_chrome/scroll.hpp"

#include <algorithm>
#include <limits>

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

namespace {

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

}  // namespace

void render_scrollbar(tk::Rect rect, std::size_t content, std::size_t offset, std::size_t viewport, tk::Buffer& buffer,
                      const tui_theme::Theme& theme) {
  if (viewport == 0 || viewport >= content || rect.is_empty()) return;
  const std::size_t v = std::min<std::size_t>(viewport, rect.height);
  const std::size_t thumb = scrollbar_thumb_height(v, content);
  // content > viewport >= v, so content − v is never 0.
  const std::size_t start = thumb >= v ? 0 : std::min(v - thumb, saturating_mul(offset, v - thumb) / (content - v));
  const auto x = static_cast<std::uint16_t>(rect.right() - 1);
  const tk::Style thumb_style = theme.to_style(ThemeToken::accent);
  const tk::Style track_style = theme.to_style(ThemeToken::border);
  for (std::size_t row = 0; row < v; ++row) {
    const bool on_thumb = row >= start && row < start + thumb;
    buffer.set_stringn(x, static_cast<std::uint16_t>(rect.y + row), on_thumb ? "█" : "│", 1,
                       on_thumb ? thumb_style : track_style);
  }
}

void render_block_scrollbar(tk::Rect rect, std::size_t content, std::size_t offset, std::size_t viewport,
                            tk::Buffer& buffer, const tui_theme::Theme& theme) {
  if (viewport == 0 || viewport >= content || rect.width < 3) return;
  render_scrollbar(rect.inner(tk::Margin{1, 1}), content, offset, viewport, buffer, theme);
}

std::uint16_t scroll_offset_for_selection(std::optional<std::size_t> selected, std::uint16_t height) {
  if (!selected) return 0;
  std::size_t result = *selected;
  if (height > 2) {
    const std::size_t inner = height - 2u;
    result = *selected + 1 > inner ? *selected + 1 - inner : 0;
  }
  return result > std::numeric_limits<std::uint16_t>::max() ? 0 : static_cast<std::uint16_t>(result);
}

}  // namespace ow::cli::tui
