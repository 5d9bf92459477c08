#include "cli/tui/surface/truncate.hpp"

#include "tui_kit/unicode/graphemes.hpp"
#include "tui_kit/unicode/width.hpp"

namespace ow::cli::tui {

namespace {

std::string truncate_with_marker(std::string_view text, std::size_t limit, std::string_view marker) {
  if (::ow::tui::str_width(text) <= limit) return std::string(text);
  const std::size_t marker_width = ::ow::tui::str_width(marker);
  if (marker_width >= limit) return truncate_to_width(marker, limit);
  return truncate_to_width(text, limit - marker_width) + std::string(marker);
}

}  // namespace

std::string truncate_to_width(std::string_view text, std::size_t limit) {
  ::ow::tui::GraphemeCursor cursor(text);
  ::ow::tui::Grapheme g;
  std::size_t used = 0, end = 0;
  while (cursor.next(g)) {
    if (used + g.width > limit) break;
    used += g.width;
    end = cursor.offset();
  }
  return std::string(text.substr(0, end));
}

std::string truncate_with_dots(std::string_view text, std::size_t limit) { return truncate_with_marker(text, limit, "..."); }
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
  return truncate_with_marker(text, limit, "…");
}

}  // namespace ow::cli::tui
