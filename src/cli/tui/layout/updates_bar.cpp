#include "cli/tui/layout/updates_bar.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/surface/truncate.hpp"
#include "tui_kit/unicode/width.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui {

namespace {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

tk::Line row_to_line(const tui_text::WrappedRow& row) { return tk::Line{row.spans, {}, std::nullopt}; }

UpdateLinesKey key_for(std::span<const core::ConversationUpdateV1> updates, std::uint16_t width, const LocalNow& now,
                       std::uint64_t theme_generation) {
  return UpdateLinesKey{update_list_hash(updates), width, now.local_day(), now.offset_seconds, theme_generation};
}

void paint_lines(tk::Buffer& buffer, tk::Rect area, std::span<const tk::Line> lines) {
  for (std::size_t i = 0; i < lines.size() && i < area.height; ++i) {
    buffer.set_line(area.x, static_cast<std::uint16_t>(area.y + i), lines[i], area.width);
  }
}

}  // namespace

std::uint64_t update_list_hash(std::span<const core::ConversationUpdateV1> updates) {
  std::string bytes;
  for (const auto& u : updates) {
    const std::string& text = u.text.as_str();
    bytes += fmt::format("{}:{}:", text.size(), u.emitted_at.unix_millis());
    bytes += text;
  }
  return base::siphash_1_3(base::SipKey{}, bytes);
}

std::vector<tk::Line> update_entry_lines(const core::ConversationUpdateV1& update, std::uint16_t width,
                                         const LocalNow& now, const tui_theme::Theme& theme) {
  tk::Text text;
  text.lines.push_back(tk::Line{{tk::Span{fmt::format("{}:", format_local_time(update.emitted_at, now)),
                                          theme.to_style(ThemeToken::facet_chrome)},
                                 tk::Span{fmt::format(" {}", tui_text::sanitize(update.text.as_str())),
                                          theme.to_style(ThemeToken::body)}},
                                {},
                                std::nullopt});
  std::vector<tk::Line> out;
  if (width == 0) return out;
  for (const auto& row : tui_text::wrap_text(text, width)) out.push_back(row_to_line(row));
  return out;
}

const std::vector<tk::Line>& expanded_update_lines(UpdatesBarCaches& caches,
                                                   std::span<const core::ConversationUpdateV1> updates,
                                                   std::uint16_t width, const LocalNow& now,
                                                   std::uint64_t theme_generation, const tui_theme::Theme& theme) {
  UpdateLinesCache& cache = caches.expanded;
  if (updates.empty() || width == 0) {
    cache = {};
    return cache.lines;
  }
  const UpdateLinesKey key = key_for(updates, width, now, theme_generation);
  if (cache.key == key) return cache.lines;
  cache.key = key;
  cache.lines.clear();
  for (std::size_t i = 0; i < updates.size(); ++i) {
    if (i > 0) cache.lines.push_back(tk::Line{{tk::Span{"", theme.to_style(ThemeToken::body)}}, {}, std::nullopt});
    for (auto& line : update_entry_lines(updates[i], width, now, theme)) cache.lines.push_back(std::move(line));
  }
  return cache.lines;
}

const std::vector<tk::Line>& collapsed_update_lines(UpdatesBarCaches& caches,
                                                    std::span<const core::ConversationUpdateV1> updates,
                                                    std::uint16_t width, const LocalNow& now,
                                                    std::uint64_t theme_generation, const tui_theme::Theme& theme) {
  UpdateLinesCache& cache = caches.collapsed;
  if (updates.empty()) {
    cache = {};
    return cache.lines;
  }
  const UpdateLinesKey key = key_for(updates, width, now, theme_generation);
  if (cache.key == key) return cache.lines;
  cache.key = key;
  std::vector<tk::Line> entry = update_entry_lines(updates.back(), width, now, theme);
  const bool cut = entry.size() > 2;
  entry.resize(std::min<std::size_t>(entry.size(), 2));
  if (cut) {
    tk::Line& second = entry[1];
    const std::size_t ellipsis = tk::str_width("…");
    std::size_t budget = width > ellipsis ? width - ellipsis : 0;
    std::vector<tk::Span> kept;
    for (tk::Span& s : second.spans) {
      const std::size_t w = s.width();
      if (w <= budget) {
        budget -= w;
        kept.push_back(std::move(s));
        continue;
      }
      std::string part = truncate_to_width(s.content, budget);
      if (!part.empty()) kept.push_back(tk::Span{std::move(part), s.style});
      break;
    }
    kept.push_back(tk::Span{"…", theme.to_style(ThemeToken::body)});
    second.spans = std::move(kept);
  }
  while (entry.size() < 2) entry.push_back(tk::Line{});
  entry.push_back(update_bar_rule(width, theme, false));
  cache.lines = std::move(entry);
  return cache.lines;
}

tk::Line update_bar_rule(std::uint16_t width, const tui_theme::Theme& theme, bool expanded) {
  tk::Line line;
  if (width == 0) return line;
  const tk::Style border = theme.to_style(ThemeToken::border);
  const tk::Style mark = theme.to_style(ThemeToken::expansion_indicator);
  const auto rule = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "─";
    if (!s.empty()) line.spans.push_back(tk::Span{std::move(s), border});
  };
  const std::uint16_t d = width > 3 ? width - 3 : 0;
  const std::string_view arrow = expanded ? "↑" : "↓";
  if (d < 5) {
    rule(d);
  } else {
    rule(2);
    line.spans.push_back(tk::Span{"X", mark});
    rule(d - 3);
  }
  line.spans.push_back(tk::Span{std::string(arrow), mark});
  rule(width > d + 1 ? width - d - 1 : 0);
  return line;
}

void record_update_rule_regions(LayoutHitMap& hit_map, tk::Rect rule) {
  if (rule.is_empty()) return;
  const auto target = [](HitTargetKind kind) {
    HitTarget t;
    t.kind = kind;
    return t;
  };
  const tk::Rect row{rule.x, rule.y, rule.width, 1};
  if (row.width >= 8) {
    hit_map.push_region(tk::Rect{row.x, row.y, 5, 1}, target(HitTargetKind::UpdatesBarEdge));
    hit_map.push_region(tk::Rect{static_cast<std::uint16_t>(row.x + 2), row.y, 1, 1}, target(HitTargetKind::UpdatesDismiss));
    hit_map.push_region(tk::Rect{static_cast<std::uint16_t>(row.x + 5), row.y, static_cast<std::uint16_t>(row.width - 5), 1},
                        target(HitTargetKind::UpdatesToggle));
  } else {
    hit_map.push_region(row, target(HitTargetKind::UpdatesToggle));
  }
}

bool updates_bar_visible(const AppState& state) {
  return state.conversation_updates_seen.state == 2 && !state.conversation_updates.empty();
}

std::uint16_t updates_panel_height(std::uint16_t rows) {
  const std::uint16_t third = std::max<std::uint16_t>(rows / 3, 6);
  return std::min<std::uint16_t>({third, static_cast<std::uint16_t>(rows > 0 ? rows - 1 : 0), 15});
}

void render_collapsed_updates_bar(UpdatesBarCaches& caches, tk::Rect bar, tk::Buffer& buffer, AppState& state,
                                  const LocalNow& now, const tui_theme::Theme& theme) {
  if (bar.is_empty()) return;
  const auto& lines =
      collapsed_update_lines(caches, state.conversation_updates, bar.width, now, state.theme_revision, theme);
  if (!lines.empty()) {
    clear_rect(buffer, bar, theme.to_style(ThemeToken::app_background));
    paint_lines(buffer, bar, lines);
  }
  record_update_rule_regions(state.viewport.hit_map,
                             tk::Rect{bar.x, static_cast<std::uint16_t>(bar.bottom() - 1), bar.width, 1});
}

void render_expanded_updates_panel(UpdatesBarCaches& caches, tk::Rect conversation, tk::Buffer& buffer, AppState& state,
                                   const LocalNow& now, const tui_theme::Theme& theme) {
  const std::uint16_t H = conversation.height, W = conversation.width;
  if (W == 0 || H <= 1) return;
  const std::uint16_t p = updates_panel_height(H);
  const std::uint16_t v = p > 0 ? p - 1 : 0;
  const tk::Rect panel{conversation.x, conversation.y, W, p};
  const tk::Rect rule{panel.x, static_cast<std::uint16_t>(panel.y + v), W, 1};
  clear_rect(buffer, panel, theme.to_style(ThemeToken::app_background));
  buffer.set_line(rule.x, rule.y, update_bar_rule(W, theme, true), W);

  bool scrollbar = false;
  std::uint16_t text_width = W;
  if (H > 2 && W > 1) {
    const auto& narrow = expanded_update_lines(caches, state.conversation_updates, static_cast<std::uint16_t>(W - 1),
                                               now, state.theme_revision, theme);
    if (narrow.size() > v) {
      scrollbar = true;
      text_width = static_cast<std::uint16_t>(W - 1);
    }
  }
  const auto& lines =
      expanded_update_lines(caches, state.conversation_updates, text_width, now, state.theme_revision, theme);
  const std::size_t count = lines.size();
  std::uint64_t& offset = state.conversation_updates_scroll;
  UpdatesFollowRecord& follow = caches.follow;
  if (offset != 0 && follow.valid && follow.width == text_width && count > follow.line_count) {
    offset += count - follow.line_count;
  }
  follow = UpdatesFollowRecord{true, text_width, count};
  offset = std::min<std::uint64_t>(offset, count > v ? count - v : 0);

  const std::size_t first = count > offset + v ? count - (offset + v) : 0;
  const tk::Rect text{panel.x, panel.y, text_width, v};
  paint_lines(buffer, text, std::span<const tk::Line>(lines).subspan(std::min(first, count)));
  if (scrollbar) {
    render_scrollbar(tk::Rect{static_cast<std::uint16_t>(panel.right() - 1), panel.y, 1, v}, count, first, v, buffer,
                     theme);
  }
  state.frame_overlays.overlay_rects.push_back(panel);
  record_update_rule_regions(state.viewport.hit_map, rule);
  HitTarget lines_target;
  lines_target.kind = HitTargetKind::UpdatesPanel;
  lines_target.first = panel.y;
  lines_target.second = v;
  lines_target.body_line = static_cast<std::int64_t>(count);
  state.viewport.hit_map.push_region(text, lines_target);
  if (scrollbar) {
    HitTarget bar_target = lines_target;
    bar_target.kind = HitTargetKind::UpdatesScrollbar;
    state.viewport.hit_map.push_region(tk::Rect{static_cast<std::uint16_t>(panel.right() - 1), panel.y, 1, v}, bar_target);
  }
}

}  // namespace ow::cli::tui
