#include "cli/configurator/lists.hpp"

#include <algorithm>
#include <cctype>

#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using tk::KeyCodeKind;

std::size_t row_width(const tui_text::WrappedRow& row) {
  std::size_t width = 0;
  for (const tk::Span& span : row.spans) width += span.width();
  return width;
}

// The text from its `from`-th character on.
std::string drop_chars(std::string_view text, std::size_t from) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if ((text[i] & 0xC0) != 0x80) {
      if (seen == from) break;
      ++seen;
    }
  }
  return std::string(text.substr(i));
}

std::vector<tui_text::WrappedRow> wrap_once(std::string_view text, std::size_t indent, std::uint16_t width,
                                            const tk::Style& style) {
  tk::Text one;
  one.lines.push_back(tk::Line{{tk::Span{std::string(text), style}}, {}, {}});
  std::vector<tui_text::WrappedRow> rows = tui_text::wrap_text(one, width);
  if (rows.size() <= 1 || indent >= width) return rows;
  std::string rest = drop_chars(text, rows.front().end_char);
  rest.erase(0, std::min(rest.find_first_not_of(' '), rest.size()));
  tk::Text more;
  more.lines.push_back(tk::Line{{tk::Span{std::move(rest), style}}, {}, {}});
  rows.resize(1);
  for (tui_text::WrappedRow& row : tui_text::wrap_text_with_indent(more, width, indent)) rows.push_back(std::move(row));
  return rows;
}

}  // namespace

ListKey list_key(const tk::KeyEvent& key) {
  switch (key.code.kind()) {
    case KeyCodeKind::Up: return {ListKeyKind::up};
    case KeyCodeKind::Down: return {ListKeyKind::down};
    case KeyCodeKind::Left: return {ListKeyKind::left};
    case KeyCodeKind::Right: return {ListKeyKind::right};
    case KeyCodeKind::PageUp: return {ListKeyKind::page_up};
    case KeyCodeKind::PageDown: return {ListKeyKind::page_down};
    case KeyCodeKind::Enter: return {ListKeyKind::enter};
    case KeyCodeKind::Backspace: return {ListKeyKind::backspace};
    case KeyCodeKind::Delete: return {ListKeyKind::delete_key};
    case KeyCodeKind::Char:
      if (key.code.character() == U' ') return {ListKeyKind::space};
      if ((key.modifiers & ~tk::KeyModifiers::kShift) == 0) return {ListKeyKind::character, key.code.character()};
      return {};
    default: return {};
  }
}

ListKeyOutcome handle_list_key(StringListState& list, ListKey key) {
  using Kind = ListKeyOutcome::Kind;
  switch (key.kind) {
    case ListKeyKind::up:
    case ListKeyKind::down: {
      if (list.items.empty()) return {Kind::unchanged, {}, {}};
      const std::size_t before = list.selected;
      if (key.kind == ListKeyKind::up)
        list.selected = before == 0 ? 0 : before - 1;
      else
        list.selected = std::min(before + 1, list.items.size() - 1);
      if (list.selected == before) return {Kind::unchanged, {}, {}};
      return {Kind::highlighted, list.items[list.selected], {}};
    }
    case ListKeyKind::page_up:
      set_window_selection(list.window, list.window.selected >= kListWindowRows ? list.window.selected - kListWindowRows : 0);
      return {Kind::redraw, {}, {}};
    case ListKeyKind::page_down:
      set_window_selection(list.window, list.window.selected + kListWindowRows);
      return {Kind::redraw, {}, {}};
    case ListKeyKind::left:
    case ListKeyKind::right:
    case ListKeyKind::enter:
    case ListKeyKind::space:
      if (list.selected >= list.items.size()) return {Kind::redraw, {}, {}};
      return {Kind::activate, list.items[list.selected], "activate"};
    default: return {Kind::ignored, {}, {}};
  }
}

void set_window_selection(ListWindow& window, std::size_t index) {
  if (window.length == 0) return;
  window.selected = std::min(index, window.length - 1);
  if (index < window.offset)
    window.offset = index;
  else if (index >= window.offset + kListWindowRows)
    window.offset = index - (kListWindowRows - 1);
}

StringListState initial_pane_list() { return StringListState{{"disabled-pane"}, 0, {}}; }

std::vector<tk::Line> wrap_with_hanging_indent(std::string_view text, std::size_t indent, std::uint16_t width,
                                               const tk::Style& style) {
  if (width == 0) return {};
  std::vector<tui_text::WrappedRow> rows = wrap_once(text, indent, width, style);
  if (text.find("\uFE0F") != std::string_view::npos) {
    std::uint16_t current = width;
    while (current > 1) {
      std::size_t widest = 0;
      for (const auto& row : rows) widest = std::max(widest, row_width(row));
      if (widest <= width) break;
      const std::size_t overflow = widest - width;
      current = static_cast<std::uint16_t>(current > overflow + 1 ? current - overflow : 1);
      rows = wrap_once(text, indent, current, style);
    }
  }
  std::vector<tk::Line> out;
  for (tui_text::WrappedRow& row : rows) {
    tk::Line line{std::move(row.spans), {}, {}};
    for (tk::Span& span : line.spans)
      if (span.style == tk::Style{}) span.style = style;
    out.push_back(std::move(line));
  }
  return out;
}

std::string provider_sort_key(std::string_view kind_label) {
  std::string key(kind_label);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

}  // namespace ow::cli::configurator
