#include "cli/tui/surface/surface_frame.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "cli/tui/state/scroll.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/revision.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

namespace {

std::uint32_t minus_floor(std::uint32_t a, std::uint32_t b) noexcept { return a > b ? a - b : 0; }
std::uint32_t plus_saturating(std::uint32_t a, std::uint32_t b) noexcept {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// The rows of one frame, changed in place as cards are measured.
struct FrameLayout {
  std::shared_ptr<const std::vector<CardSlot>> cards;
  std::vector<LayoutRow> rows;
  std::uint32_t total = 0;

  FrameLayout() = default;
  explicit FrameLayout(const LayoutResult& r) : cards(r.cards), rows(*r.rows), total(r.total) {}
  LayoutResult result() const { return LayoutResult{cards, std::make_shared<const std::vector<LayoutRow>>(rows), total}; }
  const CardSlot& slot(const LayoutRow& row) const { return (*cards)[row.card_position]; }
};

class Frame {
 public:
  Frame(ConversationSurfaceState& surface, const ConversationView& view, AppState& state, const tui_theme::Theme& theme,
        LayoutFlags flags)
      : surface_(surface), view_(view), state_(state), theme_(theme), flags_(flags) {}

  // A stable card that still carries an estimate.
  bool unsettled(const LayoutRow& row) const {
    const TierOne* tier = tier1();
    if (!row.stable || !tier || row.card_position >= layout_.cards->size()) return false;
    const CardSlot& slot = layout_.slot(row);
    if (is_volatile_kind(slot.kind) || !card_has_body(slot, view_)) return false;
    return row.stable_position >= tier->settled.size() || tier->settled[row.stable_position] == 0;
  }

  // Measures the row's card and stores its height as settled; true when the height changed.
  bool measure(LayoutRow& row) {
    const CardSlot& slot = layout_.slot(row);
    const SubagentCardPrompts none;
    const std::uint32_t revision =
        card_revision(slot, view_, view_.subagent_prompts ? *view_.subagent_prompts : none);
    std::uint16_t height = measure_slot_height(slot, revision, width_, flags_, theme_, view_, state_);
    if (height == 0) height = 1;
    if (TierOne* tier = tier1(); tier && row.stable_position < tier->heights.size()) {
      tier->heights[row.stable_position] = height;
      tier->settled[row.stable_position] = 1;
    }
    const bool changed = row.height != height;
    row.height = height;
    return changed;
  }

  void retop() {
    assign_row_tops(layout_.rows, flags_.wrap_flag != 0);
    layout_.total = total_height_of(layout_.rows);
  }

  TierOne* tier1() const { return surface_.layout.tier1 ? &*surface_.layout.tier1 : nullptr; }

  ConversationSurfaceState& surface_;
  const ConversationView& view_;
  AppState& state_;
  const tui_theme::Theme& theme_;
  LayoutFlags flags_;
  std::uint16_t width_ = 0;
  FrameLayout layout_;
};

std::uint32_t top_row_of(std::uint32_t max_offset, std::uint32_t offset) { return max_offset - std::min(max_offset, offset); }

void stash_layout_if_unsettled(ConversationSurfaceState& surface) {
  if (surface.layout.tier1 && surface.layout.any_unsettled() && !surface.layout.stash) {
    surface.layout.stash = surface.layout.tier1;
  }
}

}  // namespace

std::optional<CardKey> first_laid_out_key(std::span<const CardKey> keys, const ConversationSurfaceState& surface) {
  if (!surface.painted) return std::nullopt;
  std::vector<CardKey> laid_out;
  laid_out.reserve(surface.painted->cards->size());
  for (const CardSlot& slot : *surface.painted->cards) laid_out.push_back(card_key_of(slot));
  return first_laid_out_key(keys, laid_out);
}

std::optional<LayoutRow> layout_row_for_stable_position(const ConversationSurfaceState& surface,
                                                        std::uint32_t position) {
  if (!surface.painted) return std::nullopt;
  for (const LayoutRow& row : *surface.painted->rows) {
    if (row.stable && row.stable_position == position) return row;
  }
  return std::nullopt;
}

void render_surface_scrollbar(tk::Rect area, std::uint16_t viewport_rows, std::uint32_t total, std::uint32_t top_row,
                              tk::Buffer& buffer, const tui_theme::Theme& theme) {
  if (viewport_rows >= total || viewport_rows == 0 || area.width == 0) return;
  const std::uint16_t track = viewport_rows;
  const auto thumb = static_cast<std::uint16_t>(scrollbar_thumb_height(track, total));
  std::uint64_t first = 0;
  if (thumb < track) {
    const std::uint64_t room = track - thumb;
    first = std::min<std::uint64_t>(room, std::uint64_t{top_row} * room / (total - viewport_rows));
  }
  const std::uint16_t column = static_cast<std::uint16_t>(area.x + area.width - 1);
  const tk::Style accent = theme.to_style(ThemeToken::accent), border = theme.to_style(ThemeToken::border);
  for (std::uint16_t i = 0; i < track; ++i) {
    const bool on_thumb = i >= first && i < first + thumb;
    buffer.set_string(column, static_cast<std::uint16_t>(area.y + i), on_thumb ? "█" : "│", on_thumb ? accent : border);
  }
}

void evict_wrapped_bodies(AppState& state, const LayoutResult& layout, std::uint32_t top_row, std::uint16_t viewport_rows,
                          std::uint64_t budget) {
  if (state.viewport.wrapped_body_cache_bytes <= budget) return;
  std::unordered_map<CardKey, const LayoutRow*, CardKeyHash> laid_out;
  for (const LayoutRow& row : *layout.rows) laid_out.emplace(card_key_of((*layout.cards)[row.card_position]), &row);
  const std::uint64_t view_end = std::uint64_t{top_row} + viewport_rows;
  struct Candidate {
    BodyCacheKey key;
    std::uint64_t distance;
  };
  std::vector<Candidate> candidates;
  for (const auto& [key, body] : state.viewport.wrapped_body_cache) {
    std::uint64_t distance = std::numeric_limits<std::uint64_t>::max();
    if (const auto it = laid_out.find(key.card); it != laid_out.end()) {
      const LayoutRow& row = *it->second;
      if (row.bottom() <= top_row) {
        distance = top_row - row.bottom();
        if (distance == 0) distance = 1;  // just above: not in the viewport
      } else if (row.top >= view_end) {
        distance = row.top - view_end + 1;
      } else {
        distance = 0;
      }
    }
    candidates.push_back({key, distance});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.distance > b.distance; });
  for (const Candidate& c : candidates) {
    if (state.viewport.wrapped_body_cache_bytes <= budget) break;
    if (c.distance == 0) continue;
    state.evict_wrapped_body(c.key);
  }
}

void render_conversation_surface(ConversationSurfaceState& surface, tk::Rect area, tk::Buffer& buffer,
                                 const ConversationView& view, AppState& state, const tui_theme::Theme& theme,
                                 LayoutFlags flags) {
  SurfaceViewport& vp = state.viewport;
  // 1. Background.
  const tk::Style background = theme.to_style(ThemeToken::app_background).patch(theme.to_style(ThemeToken::body));
  for (std::uint16_t y = area.y; y < area.y + area.height; ++y) {
    for (std::uint16_t x = area.x; x < area.x + area.width; ++x) {
      if (tk::Cell* cell = buffer.cell(tk::Position{x, y})) {
        cell->reset();
        cell->set_style(background);
      }
    }
  }
  // 2. New content below while scrolled up.
  const std::uint64_t item_count = view.entries.size() + (view.in_flight ? 1 : 0);
  const bool raised_by_new_items = vp.conversation_scroll_offset != 0 && surface.last_item_count != 0 &&
                                   surface.last_item_count < item_count;
  if (raised_by_new_items) vp.new_messages_below = true;
  if (vp.conversation_scroll_offset == 0) vp.new_messages_below = false;
  surface.last_item_count = item_count;
  // 3.
  if (area.width == 0 || area.height == 0) return;
  // 4. The bottom row for the jump bar.
  const bool reserved = vp.conversation_scroll_offset != 0 || vp.new_messages_below;
  const std::uint16_t viewport_rows = static_cast<std::uint16_t>(area.height - (reserved ? 1 : 0));
  // 5. The layout width: a column for the scrollbar when the content will not fit.
  const std::uint16_t narrow = static_cast<std::uint16_t>(area.width - 1);
  std::uint16_t width = area.width;
  if (vp.conversation_max_scroll != 0 || surface.last_total_height > surface.last_viewport_rows ||
      (surface.last_total_height == 0 && viewport_rows / 2 < item_count)) {
    width = narrow;
  }
  // 6. A width change: keep the tier-1 data and the line at the top.
  const bool had_layout = surface.painted.has_value();
  if (had_layout && surface.last_layout_width != width) {
    surface.layout.stash = surface.layout.tier1;
    const std::uint32_t last_top = surface.painted_top_row;
    surface.scroll_anchor = capture_scroll_anchor(*surface.painted->rows, *surface.painted->cards, last_top,
                                                  surface.last_viewport_rows);
  }
  // 7. Lay out, and once more at the right width.
  LayoutResult result = layout_cards(surface.layout, view, state, theme, flags, width);
  bool relaid = false;
  const bool taller = result.total > viewport_rows;
  if ((taller && width != narrow) || (!taller && width != area.width)) {
    stash_layout_if_unsettled(surface);
    surface.layout.state = LayoutState::Invalidated;
    width = taller ? narrow : area.width;
    result = layout_cards(surface.layout, view, state, theme, flags, width);
    relaid = true;
  }
  Frame frame(surface, view, state, theme, flags);
  frame.width_ = width;
  frame.layout_ = FrameLayout(result);
  FrameLayout& layout = frame.layout_;
  // 8.
  vp.cards_unsettled = surface.layout.any_unsettled();
  vp.conversation_max_scroll = minus_floor(layout.total, viewport_rows);
  // 9. Keep the reading position while scrolled up.
  const bool moved_by_hand = surface.last_offset && vp.conversation_scroll_offset != *surface.last_offset;
  const std::array<std::uint64_t, 2> counters{view.history_generation, view.render_generation};
  const bool frame_differs = counters != surface.last_view_counters || layout.total != surface.last_total_height ||
                             viewport_rows != surface.last_viewport_rows || width != surface.last_layout_width;
  bool restored = false;
  if (vp.conversation_scroll_offset != 0) {
    std::uint32_t offset = vp.conversation_scroll_offset;
    if (surface.scroll_anchor && !moved_by_hand && !vp.cards_unsettled && frame_differs) {
      if (const std::optional<std::uint32_t> at = restore_scroll_anchor(layout.rows, *layout.cards, layout.total,
                                                                        viewport_rows, vp.conversation_max_scroll, *surface.scroll_anchor)) {
        const bool newly_reserved = surface.last_viewport_rows == viewport_rows + 1;
        if (*at > offset + (newly_reserved ? 1 : 0)) vp.new_messages_below = true;
        offset = *at;
        restored = true;
      } else {
        surface.scroll_anchor.reset();
      }
    }
    if (!restored && width == surface.last_layout_width && surface.last_total_height != 0) {
      const std::uint32_t previous_max = minus_floor(surface.last_total_height, viewport_rows);
      if (vp.conversation_max_scroll > previous_max) {
        offset = plus_saturating(offset, vp.conversation_max_scroll - previous_max);
        if (!raised_by_new_items && !vp.cards_unsettled) vp.new_messages_below = true;
      }
    }
    vp.conversation_scroll_offset = std::min(offset, vp.conversation_max_scroll);
    if (vp.conversation_scroll_offset == 0) vp.new_messages_below = false;
  }
  // 10. Measure the unsettled cards in view (and one viewport above), and the anchored one.
  if (vp.cards_unsettled || surface.cards_unsettled) {
    const std::uint32_t top = top_row_of(vp.conversation_max_scroll, vp.conversation_scroll_offset);
    const std::uint32_t from = minus_floor(top, viewport_rows);
    const std::uint64_t to = std::uint64_t{top} + viewport_rows;
    bool changed = false;
    for (LayoutRow& row : layout.rows) {
      if (!frame.unsettled(row)) continue;
      const bool anchored = surface.scroll_anchor && row.stable_position == surface.scroll_anchor->stable_position;
      const bool near = row.bottom() > from && row.top < to;
      if (!near && !anchored) continue;
      changed = frame.measure(row) || changed;
      surface.measured_painting = surface.measured_painting == UINT64_MAX ? UINT64_MAX : surface.measured_painting + 1;
    }
    if (changed) frame.retop();
    vp.conversation_max_scroll = minus_floor(layout.total, viewport_rows);
    vp.cards_unsettled = surface.layout.any_unsettled();
    if (vp.conversation_scroll_offset != 0) {
      std::optional<std::uint32_t> at;
      if (surface.scroll_anchor && !moved_by_hand) {
        at = restore_scroll_anchor(layout.rows, *layout.cards, layout.total, viewport_rows, vp.conversation_max_scroll,
                                   *surface.scroll_anchor);
      }
      if (at) {
        vp.conversation_scroll_offset = *at;
      } else {
        surface.scroll_anchor = capture_scroll_anchor(layout.rows, *layout.cards,
                                                      top_row_of(vp.conversation_max_scroll, vp.conversation_scroll_offset), viewport_rows);
      }
      vp.conversation_scroll_offset = std::min(vp.conversation_scroll_offset, vp.conversation_max_scroll);
    }
  }
  // 11. Reveal a card.
  if (vp.reveal_request) surface.pending_reveal = std::exchange(vp.reveal_request, std::nullopt);
  if (surface.pending_reveal) {
    const LayoutRow* target = nullptr;
    for (const LayoutRow& row : layout.rows) {
      if (card_key_of(layout.slot(row)) == *surface.pending_reveal) {
        target = &row;
        break;
      }
    }
    if (!target) {
      surface.pending_reveal.reset();
    } else {
      const std::uint32_t largest = vp.conversation_max_scroll;
      const std::uint32_t current = top_row_of(vp.conversation_max_scroll, vp.conversation_scroll_offset);
      std::uint32_t next = current;
      if (target->top >= current) {
        if (target->bottom() > std::uint64_t{current} + viewport_rows) {
          next = target->height <= viewport_rows ? target->bottom() - viewport_rows : target->top;
        }
      } else {
        next = target->top;
      }
      vp.conversation_scroll_offset = next >= largest ? 0 : largest - next;
      if (vp.conversation_scroll_offset == 0) vp.new_messages_below = false;
      if (!vp.cards_unsettled) surface.pending_reveal.reset();
    }
  }
  // 12. Everything fits.
  if (area.height >= layout.total) {
    vp.conversation_scroll_offset = 0;
    vp.conversation_max_scroll = 0;
    vp.new_messages_below = false;
  }
  // 13.
  const std::uint32_t top_row = top_row_of(vp.conversation_max_scroll, vp.conversation_scroll_offset);
  // 14. Anchor upkeep.
  if (vp.conversation_scroll_offset != 0) {
    surface.scroll_anchor = capture_scroll_anchor(layout.rows, *layout.cards, top_row, viewport_rows);
  } else if (!vp.cards_unsettled) {
    if (surface.scroll_anchor && !moved_by_hand && !restored) {
      surface.scroll_anchor = capture_scroll_anchor(layout.rows, *layout.cards, top_row, viewport_rows);
    } else {
      surface.scroll_anchor.reset();
    }
  }
  if (!vp.cards_unsettled) surface.layout.stash.reset();
  // 15. Remember.
  surface.last_total_height = layout.total;
  surface.last_viewport_rows = viewport_rows;
  vp.viewport_rows = viewport_rows;
  surface.last_layout_width = width;
  surface.last_view_counters = counters;
  surface.last_offset = vp.conversation_scroll_offset;
  surface.painted = layout.result();
  surface.painted_top_row = top_row;
  surface.painted_viewport_rows = viewport_rows;
  // 16. Paint the rows in view.
  const LayoutArea layout_area{area.x, area.y, width, viewport_rows};
  const std::uint64_t view_end = std::uint64_t{top_row} + viewport_rows;
  auto begin = std::partition_point(layout.rows.begin(), layout.rows.end(),
                                    [&](const LayoutRow& r) { return r.bottom() <= top_row; });
  if (begin != layout.rows.begin()) --begin;
  auto end = std::partition_point(begin, layout.rows.end(), [&](const LayoutRow& r) { return r.top < view_end; });
  if (end != layout.rows.end()) ++end;
  for (auto it = begin; it != end; ++it) {
    if (it->height != 0 && it->bottom() > top_row && it->top < view_end) {
      paint_surface_card(*it, layout.slot(*it), view, state, theme, flags, layout_area, top_row, buffer);
    }
    if (std::next(it) != layout.rows.end()) {
      const LayoutRow& next = *std::next(it);
      if (layout.slot(next).anchor != CardSlot::kEndMarker) {
        paint_external_bar(*it, layout.slot(*it), next, layout.slot(next), view, theme, layout_area, top_row, buffer);
      }
    }
  }
  // 17. Scrollbar.
  if (layout.total > viewport_rows) {
    render_surface_scrollbar(area, viewport_rows, layout.total, top_row, buffer, theme);
    vp.hit_map.push_region(tk::Rect{static_cast<std::uint16_t>(area.x + area.width - 1), area.y, 1, viewport_rows},
                           HitTarget{HitTargetKind::ConversationScrollbar});
  }
  // 18. Jump bar.
  const bool jump = vp.conversation_scroll_offset != 0;
  if (jump && reserved) {
    const std::uint16_t y = static_cast<std::uint16_t>(area.y + area.height - 1);
    const bool fresh = vp.new_messages_below;
    buffer.set_stringn(area.x, y, fresh ? kJumpNewMessages : kJumpToEnd, area.width,
                       theme.to_style(fresh ? ThemeToken::warning : ThemeToken::muted));
    vp.hit_map.push_region(tk::Rect{area.x, y, area.width, 1}, HitTarget{HitTargetKind::JumpToEnd});
  }
  // 19.
  vp.bottom_row_mismatch = (reserved && !jump) || (jump && area.height != 0 && !reserved);
  // 20. Memory budget.
  evict_wrapped_bodies(state, surface.painted.value(), top_row, viewport_rows);
  // 21. Measure a few cards ahead, nearest the middle first.
  surface.cards_unsettled = vp.cards_unsettled;
  if (vp.cards_unsettled && !relaid && frame.tier1()) {
    std::vector<MeasurementCandidate> candidates = measurement_candidates(
        layout.rows, *layout.cards, view, frame.tier1()->settled, top_row + viewport_rows / 2);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const MeasurementCandidate& a, const MeasurementCandidate& b) { return a.distance < b.distance; });
    bool changed = false;
    for (std::size_t i = 0; i < candidates.size() && i < kMeasureAheadPerFrame; ++i) {
      changed = frame.measure(layout.rows[candidates[i].card_position]) || changed;
      surface.measured_ahead = surface.measured_ahead == UINT64_MAX ? UINT64_MAX : surface.measured_ahead + 1;
    }
    if (changed) frame.retop();
    surface.cards_unsettled = vp.cards_unsettled = surface.layout.any_unsettled();
  }
  if (!surface.layout.any_unsettled() && surface.layout.last) {
    surface.layout.last = layout.result();
    surface.layout.state = LayoutState::Complete;
  }
}

}  // namespace ow::cli::tui
