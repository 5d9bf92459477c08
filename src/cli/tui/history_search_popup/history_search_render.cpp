#include "cli/tui/history_search_popup/history_search_render.hpp"

#include <algorithm>
#include <string>

#include "base/utf8.hpp"
#include "tui_kit/unicode/width.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::tui::history_search_popup {

namespace {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

constexpr std::string_view kSearchLabel = "History search: ";

// A history text as one row shows it: sanitised, its line breaks and tabs as blanks.
std::string row_text(std::string_view text) {
  std::string out = tui_text::sanitize(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  return out;
}

void fill(tk::Buffer& buffer, tk::Rect area, const tk::Style& style) {
  const tk::Rect r = area.intersection(buffer.area());
  for (std::uint16_t y = r.top(); y < r.bottom(); ++y) {
    for (std::uint16_t x = r.left(); x < r.right(); ++x) {
      tk::Cell* cell = buffer.cell({x, y});
      cell->reset();
      cell->set_style(style);
    }
  }
}

tk::Style underlined(tk::Style style) {
  style.add_modifier = style.add_modifier | tk::Modifier::kUnderlined;
  return style;
}

// Display columns of each character of `text`, in order.
std::vector<std::uint16_t> char_widths(std::string_view text) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, length] = base::decode_utf8_at(text, i);
    out.push_back(static_cast<std::uint16_t>(tk::char_width(c)));
    i += length;
  }
  return out;
}

// The first match row shown, so that the selection is the last of `visible` rows once it is
// past them.
std::size_t first_match_row(std::size_t selected, std::size_t visible) {
  return selected + 1 > visible ? selected + 1 - visible : 0;
}

}  // namespace

tk::Rect history_search_popup_area(tk::Rect area, const HistorySearchPopup& popup) {
  if (area.is_empty()) return area;
  std::uint16_t rows = 1;
  if (area.height > 1) {
    const std::size_t matches = std::clamp<std::size_t>(popup.matches().size(), 1, kMatchRows);
    rows = static_cast<std::uint16_t>(std::min<std::size_t>(1 + matches, area.height));
  }
  return tk::Rect{area.x, static_cast<std::uint16_t>(area.bottom() - rows), area.width, rows};
}

std::optional<tk::Position> render_query_editor(QueryEditor& editor, tk::Rect row, tk::Buffer& buffer,
                                                const tui_theme::Theme& theme) {
  if (row.is_empty()) return std::nullopt;
  row.height = 1;
  const tk::Style style = underlined(theme.to_style(ThemeToken::body));
  fill(buffer, row, style);
  if (editor.shows_placeholder()) {
    editor.scroll = 0;
    buffer.set_stringn(row.x, row.y, row_text(editor.placeholder()), row.width,
                       underlined(theme.to_style(ThemeToken::muted)));
    return tk::Position{row.x, row.y};
  }

  const std::string& text = editor.text();
  const std::vector<std::uint16_t> widths = char_widths(text);
  std::size_t before = 0;  // columns left of the cursor
  for (std::size_t i = 0; i < editor.cursor() && i < widths.size(); ++i) before += widths[i];
  const std::size_t w = row.width;
  const std::size_t margin = std::min<std::size_t>(w / 2, 3);
  std::size_t scroll = editor.scroll;
  if (before + margin >= w + scroll) scroll = before + margin > w ? before + margin - w : 0;
  if (before < scroll + margin) scroll = before > margin ? before - margin : 0;
  if (before < w) scroll = std::min(scroll, before);

  // Onto the first whole character at or after the scroll, and the byte it starts at.
  std::size_t start_col = 0, start_byte = 0, i = 0;
  while (start_col < scroll && start_byte < text.size()) {
    start_col += widths[i++];
    start_byte += base::decode_utf8_at(text, start_byte).second;
  }
  editor.scroll = static_cast<std::uint16_t>(std::min<std::size_t>(start_col, UINT16_MAX));
  buffer.set_stringn(row.x, row.y, std::string_view(text).substr(start_byte), w, style);
  const std::size_t column = std::min(w - 1, before > start_col ? before - start_col : 0);
  return tk::Position{static_cast<std::uint16_t>(row.x + column), row.y};
}

std::optional<tk::Position> render_history_search_popup(HistorySearchPopup& popup, tk::Rect area, tk::Buffer& buffer,
                                                        const tui_theme::Theme& theme) {
  if (area.is_empty()) return std::nullopt;
  const tk::Style body = theme.to_style(ThemeToken::body);
  fill(buffer, area, body);
  const HistoryCandidate* selected = popup.selected_candidate();

  if (area.height == 1) {
    if (selected == nullptr) {
      buffer.set_stringn(area.x, area.y, "No history", area.width, body);
      return std::nullopt;
    }
    const std::string query = row_text(popup.query().text());
    buffer.set_stringn(area.x, area.y, "History: " + query + "  " + row_text(selected->text), area.width, body);
    std::size_t column = std::string_view("History: ").size();
    const std::vector<std::uint16_t> widths = char_widths(query);
    for (std::size_t i = 0; i < popup.query().cursor() && i < widths.size(); ++i) column += widths[i];
    column = std::min<std::size_t>(column, area.width - 1u);
    return tk::Position{static_cast<std::uint16_t>(area.x + column), area.y};
  }

  const tk::Position label_end =
      buffer.set_stringn(area.x, area.y, kSearchLabel, area.width, body.patch(theme.to_style(ThemeToken::accent)));
  const tk::Rect editor_row{label_end.x, area.y, static_cast<std::uint16_t>(area.right() - label_end.x), 1};
  const std::optional<tk::Position> cursor = render_query_editor(popup.query(), editor_row, buffer, theme);

  const std::size_t rows = area.height - 1u;
  const auto& matches = popup.matches();
  if (matches.empty()) {
    buffer.set_stringn(area.x, static_cast<std::uint16_t>(area.y + 1), "No matches", area.width, body.patch(theme.to_style(ThemeToken::muted)));
    return cursor;
  }
  const std::size_t visible = std::min(rows, kMatchRows);
  const std::size_t first = first_match_row(popup.selected(), visible);
  const tk::Style chosen = body.patch(theme.to_style(ThemeToken::selected));
  const tk::Style other = body.patch(theme.to_style(ThemeToken::muted));
  for (std::size_t row = 0; row < visible && first + row < matches.size(); ++row) {
    const std::size_t at = first + row;
    const bool is_selected = at == popup.selected();
    const std::string line = (is_selected ? "> " : "  ") + row_text(popup.candidates()[matches[at]].text);
    buffer.set_stringn(area.x, static_cast<std::uint16_t>(area.y + 1 + row), line, area.width,
                       is_selected ? chosen : other);
  }
  return cursor;
}

}  // namespace ow::cli::tui::history_search_popup
