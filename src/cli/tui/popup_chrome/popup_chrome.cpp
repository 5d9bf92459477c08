#include "cli/tui/popup_chrome/popup_chrome.hpp"

#include <algorithm>
#include <cstdint>

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

tk::Block window_titled_block(std::string_view title, const tui_theme::Theme& theme) {
  tk::Block block;
  block.style = theme.to_style(ThemeToken::floating_window_background);
  block.border_style = theme.to_style(ThemeToken::border);
  block.title = tk::Line{{tk::Span{std::string(title), {}}}, {}, std::nullopt};
  return block;
}

tk::Block titled_block_with_footer(std::string_view title, const tui_theme::Theme& theme, tk::Line footer) {
  tk::Block block = window_titled_block(title, theme);
  block.title_bottom = std::move(footer);
  return block;
}

void clear_rect(tk::Buffer& buffer, tk::Rect rect, const tk::Style& style) {
  const tk::Rect r = rect.intersection(buffer.area());
  for (std::uint16_t y = r.y; y < r.bottom(); ++y)
    for (std::uint16_t x = r.x; x < r.right(); ++x) {
      tk::Cell& cell = buffer.at(x, y);
      cell.reset();
      cell.set_style(style);
    }
}

std::uint16_t percent_of(std::uint16_t total, std::uint16_t percent, std::uint16_t minimum) {
  if (total == 0) return 0;
  const std::uint32_t product = std::uint32_t{total} * percent;
  if (product >= 6'553'600) return total;
  const std::uint16_t sized = std::max<std::uint16_t>(minimum, static_cast<std::uint16_t>(product / 100));
  return total < sized ? total : sized;
}

tk::Rect centered_rect(tk::Rect area, WindowSizePreset preset) {
  const std::uint16_t width = percent_of(area.width, preset.width_percent, preset.min_width);
  std::uint16_t height = percent_of(area.height, preset.height_percent, preset.min_height);
  if (width == 0 || height == 0) return {area.x, area.y, 0, 0};
  const auto x = static_cast<std::uint16_t>(area.x + (area.width - width) / 2);
  const auto y = static_cast<std::uint16_t>(area.y + (area.height - height) / 2);
  height = static_cast<std::uint16_t>(height - std::min<std::uint16_t>(height - 1, preset.trim_bottom_rows));
  return {x, y, width, height};
}

void render_key_hint(const KeyHint& hint, const tui_theme::Theme& theme, tk::Line& line) {
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style accent = theme.to_style(ThemeToken::accent);
  for (std::size_t i = 0; i < hint.keys.size(); ++i) {
    if (i != 0) line.spans.push_back({"/", muted});
    line.spans.push_back({hint.raw_labels ? hint.keys[i] : "[" + hint.keys[i] + "]", accent});
  }
  line.spans.push_back({" ", {}});
  line.spans.push_back({hint.label, muted});
}

tk::Line key_hint_line(const std::vector<KeyHint>& hints, std::uint16_t width, std::uint64_t rotation,
                       const tui_theme::Theme& theme) {
  tk::Line all;
  for (std::size_t i = 0; i < hints.size(); ++i) {
    if (i != 0) all.spans.push_back({"  ", {}});
    render_key_hint(hints[i], theme, all);
  }
  if (hints.empty() || all.width() <= std::size_t{tk::saturating_sub(width, 4)}) return all;
  tk::Line one;
  render_key_hint(hints[rotation % hints.size()], theme, one);
  return one;
}

}  // namespace ow::cli::tui
