#include "base/text_space.hpp"
#include "cli/tui/links/link_regions.hpp"

#include <algorithm>
#include <cctype>

namespace ow::cli::tui {

namespace tk = ::ow::tui;

namespace {

std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// An ASCII letter, then letters, digits, "+", "-" or ".", then ":".
bool starts_with_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

LinkClass classify_link_target(std::string_view target) {
  const std::string_view t = base::trim_ascii(target);
  if ((t.starts_with("https://") || t.starts_with("http://")) && char_count(t) > 8) return LinkClass::web;
  if (t.starts_with("file://")) return LinkClass::file;
  if (t.empty() || starts_with_scheme(t)) return LinkClass::skip;
  return t.find('/') != std::string_view::npos ? LinkClass::file : LinkClass::skip;
}

void record_link_regions(LinkRegionContext context, const CardLinkPlacement& at,
                         std::span<const std::vector<WrappedLinkSpan>> line_spans,
                         const std::map<std::uint32_t, std::string>& link_table) {
  const tk::Rect card = at.card_rect;
  if (line_spans.empty() || card.is_empty()) return;
  const std::uint16_t x0 = static_cast<std::uint16_t>(card.x + std::min(card.width, at.left_gutter));
  const std::uint16_t x1 = std::max(x0, tk::saturating_sub(card.right(), at.right_inset));

  // The card's rows on screen: its surface rows intersected with the viewport.
  const std::uint64_t first = std::max(at.card_top_row, at.viewport_first_row);
  const std::uint64_t last = std::min(at.card_top_row + at.card_height, at.viewport_first_row + at.viewport_rows);
  struct Visible {
    std::size_t line;
    std::uint16_t y;
  };
  std::vector<Visible> visible;
  for (std::uint64_t r = first; r < last; ++r) {
    const std::uint64_t screen = r - first;
    if (screen >= card.height) break;
    const std::uint64_t line = r - at.card_top_row + at.card_scroll;
    if (line >= line_spans.size()) break;
    visible.push_back({static_cast<std::size_t>(line), static_cast<std::uint16_t>(card.y + screen)});
  }

  std::vector<std::uint32_t> numbers;
  for (const auto& v : visible)
    for (const auto& s : line_spans[v.line]) numbers.push_back(s.link);
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());

  for (const std::uint32_t number : numbers) {
    const auto it = link_table.find(number);
    if (it == link_table.end()) continue;
    const LinkClass kind = classify_link_target(it->second);
    if (kind == LinkClass::skip) continue;
    const auto index = static_cast<std::uint32_t>(context.link_targets.size());
    bool recorded = false;
    for (const auto& v : visible)
      for (const auto& s : line_spans[v.line]) {
        if (s.link != number) continue;
        const std::uint16_t from = std::min(tk::saturating_add(x0, s.start), x1);
        const std::uint16_t to = std::min(tk::saturating_add(x0, s.end), x1);
        if (to <= from) continue;
        context.hit_map.push_region({from, v.y, static_cast<std::uint16_t>(to - from), 1},
                                    HitTarget{HitTargetKind::Link, index, kind == LinkClass::file ? 1u : 0u});
        recorded = true;
      }
    if (recorded) context.link_targets.emplace_back(base::trim_ascii(it->second));
  }
}

void record_link_regions(LinkRegionContext context, const CardLinkPlacement& placement,
                         std::span<const tui_text::WrappedRow> rows,
                         const std::map<std::uint32_t, std::string>& link_table) {
  std::vector<std::vector<WrappedLinkSpan>> spans(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (const auto& m : rows[i].marks) spans[i].push_back({static_cast<std::uint32_t>(m.link), m.start_col, m.end_col});
  record_link_regions(context, placement, spans, link_table);
}

}  // namespace ow::cli::tui
