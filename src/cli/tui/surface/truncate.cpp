#include "cli/tui/surface/truncate.hpp"

#include <vector>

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

std::vector<::ow::tui::Grapheme> graphemes_of(std::string_view text) {
  std::vector<::ow::tui::Grapheme> out;
  ::ow::tui::GraphemeCursor cursor(text);
  ::ow::tui::Grapheme g;
  while (cursor.next(g)) out.push_back(g);
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) {
    pos += ::ow::tui::decode_char(text, pos).length;
    ++n;
  }
  return n;
}

// The longest run of whole graphemes at the end of `text` whose measure stays within `budget`,
// as a byte offset into `text`.
template <class Measure>
std::size_t keep_end_from(std::string_view text, std::size_t budget, Measure measure) {
  const auto gs = graphemes_of(text);
  std::size_t used = 0, from = text.size();
  for (auto it = gs.rbegin(); it != gs.rend(); ++it) {
    const std::size_t m = measure(*it);
    if (used + m > budget) break;
    used += m;
    from = static_cast<std::size_t>(it->bytes.data() - text.data());
  }
  return from;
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
std::string truncate_owned_with_ellipsis(std::string text, std::size_t limit) {
  if (::ow::tui::str_width(text) <= limit) return text;
  return truncate_with_marker(text, limit, "…");
}

std::string truncate_start_with_dots(std::string_view text, std::size_t limit) {
  if (::ow::tui::str_width(text) <= limit) return std::string(text);
  if (limit <= 3) return truncate_to_width("...", limit);
  const std::size_t from = keep_end_from(text, limit - 3, [](const ::ow::tui::Grapheme& g) { return std::size_t{g.width}; });
  return "..." + std::string(text.substr(from));
}

std::string truncate_path_for_flash(std::string_view text) {
  constexpr std::size_t kLimit = 60;
  if (char_count(text) <= kLimit) return std::string(text);
  const std::size_t from = keep_end_from(text, kLimit - 3, [](const ::ow::tui::Grapheme& g) { return char_count(g.bytes); });
  return "..." + std::string(text.substr(from));
}

std::size_t width_of_prefix(std::string_view text, std::size_t chars) {
  std::size_t width = 0, pos = 0;
  for (std::size_t i = 0; i < chars && pos < text.size(); ++i) {
    const auto c = ::ow::tui::decode_char(text, pos);
    pos += c.length;
    const int w = ::ow::tui::char_width(c.code_point);
    if (w > 0) width += static_cast<std::size_t>(w);
  }
  return width;
}

::ow::tui::Position set_truncated_string(::ow::tui::Buffer& buffer, std::uint16_t x, std::uint16_t y,
                                         std::uint16_t width, std::string_view text, const ::ow::tui::Style& style) {
  return buffer.set_stringn(x, y, truncate_to_width(text, width), width, style);
}

}  // namespace ow::cli::tui
