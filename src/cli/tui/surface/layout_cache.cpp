#include "cli/tui/surface/layout_cache.hpp"
#include "cli/tui/surface/live_wrap.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/log/log.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/revision.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::uint32_t kMaxTotal = std::numeric_limits<std::uint32_t>::max();

std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) noexcept { return a > kMaxTotal - b ? kMaxTotal : a + b; }

// The content wrap key, in the state's key type: the kind and the render generation ride in
// an entry key (whose equality reads only those two), the flags in one byte.
BodyCacheKey content_key(const CardSlot& slot, std::uint64_t fingerprint, std::uint64_t render_generation,
                         std::uint16_t body_width, bool expanded, LayoutFlags flags) {
  const std::uint8_t packed = static_cast<std::uint8_t>((expanded ? 1 : 0) | (flags.wrap_flag ? 2 : 0) |
                                                        (flags.show_thinking ? 4 : 0) | (flags.math ? 8 : 0) |
                                                        (2 << 4));  // the unused flag byte, 2
  return BodyCacheKey{CardKey{CardKeyTag::Entry, 0, 0, render_generation, to_byte(slot.kind)}, fingerprint, body_width,
                      packed, 0};
}

CardRenderContext layout_context(const CardSlot& slot, const tui_theme::Theme& theme, const ConversationView& view,
                                 LayoutFlags flags) {
  CardRenderContext context;
  context.theme = &theme;
  context.view = &view;
  context.expanded = card_expanded(slot, view) ? 1 : 0;
  context.math = flags.math;
  return context;
}

std::uint16_t at_least_one(std::uint16_t h) noexcept { return h == 0 ? 1 : h; }

}  // namespace

bool LayoutCacheState::any_unsettled() const noexcept {
  return !tier1 || std::any_of(tier1->settled.begin(), tier1->settled.end(), [](std::uint8_t s) { return s == 0; });
}

std::uint16_t content_width_for(std::uint16_t layout_width) noexcept {
  return layout_width < 5 ? 0 : static_cast<std::uint16_t>(layout_width - 5);
}

Insets insets_for(const CardSlot& slot) noexcept {
  switch (slot.kind) {
    case CardKind::UserPrompt:
    case CardKind::SystemReminder:
    case CardKind::ContextClear:
    case CardKind::LocalCommand: return {2, 1};
    case CardKind::AgentResponse:
    case CardKind::InFlightResponse: return {static_cast<std::uint16_t>(slot.segment_is_thinking ? 3 : 1), 2};
    case CardKind::AgentInstructions:
    case CardKind::AgentTurnStatus: return {1, 2};
    case CardKind::Tool: return {3, 2};
    default: return {0, 0};
  }
}

std::uint16_t body_width_for_card(const CardSlot& slot, std::uint16_t content_width) noexcept {
  const Insets in = insets_for(slot);
  const std::uint32_t both = std::uint32_t{in.left} + in.right;
  return content_width < both ? 0 : static_cast<std::uint16_t>(content_width - both);
}

std::shared_ptr<const tui_text::CachedBody> measure_card(const CardSlot& slot, std::uint32_t revision,
                                                         std::uint16_t body_width, LayoutFlags flags,
                                                         const tui_theme::Theme& theme, const ConversationView& view,
                                                         AppState& state) {
  if (!card_has_body(slot, view)) return nullptr;
  const CardKey key = card_key_of(slot);
  const BodyCacheKey per_card{key, view.render_generation, body_width, flags.wrap_flag, revision};
  SurfaceViewport& viewport = state.viewport;
  if (const auto it = viewport.wrapped_body_cache.find(per_card); it != viewport.wrapped_body_cache.end()) {
    std::shared_ptr<const tui_text::CachedBody> body = it->second;
    state.store_wrapped_body(key, per_card, body);  // the identity's last key, the old body dropped
    return body;
  }
  if (slot.kind == CardKind::InFlightResponse) {
    // The streaming answer wraps incrementally, into the per-card map only. Its old body is let
    // go first, so the live wrapper can extend it in place rather than copy every row.
    if (const auto old = viewport.card_wrap_keys.find(key); old != viewport.card_wrap_keys.end()) {
      state.evict_wrapped_body(old->second);
    }
    const LiveWrapRequest request{&slot, body_width, flags.wrap_flag, &theme, &view, flags.math != 0,
                                  static_cast<std::uint8_t>(flags.show_thinking)};
    if (auto live = wrap_live_response(request, state)) {
      state.store_wrapped_body(key, per_card, *live);
      return std::move(*live);
    }
  }
  const CardRenderContext context = layout_context(slot, theme, view, flags);
  const bool cacheable = is_content_cacheable(slot, view);
  std::optional<BodyCacheKey> shared_key;
  if (cacheable) {
    shared_key = content_key(slot, card_content_fingerprint(slot, view), view.render_generation, body_width,
                             context.expanded != 0, flags);
    if (std::shared_ptr<const tui_text::CachedBody> body = state.content_wrap_cache.get(*shared_key)) {
      state.store_wrapped_body(key, per_card, body);
      return body;
    }
  }
  count_wrap_computed();
  auto body = std::make_shared<const tui_text::CachedBody>(make_card(slot, &view)->wrap(body_width, theme, flags.wrap_flag, context));
  state.store_wrapped_body(key, per_card, body);
  if (shared_key) state.content_wrap_cache.insert(*shared_key, body);
  return body;
}

std::uint16_t slot_card_height(const CardSlot& slot, std::uint16_t body_width, std::uint8_t wrap_flag,
                               const CardRenderContext& context) {
  return card_height(*make_card(slot, context.view), body_width, wrap_flag, context);
}

std::uint16_t measure_slot_height(const CardSlot& slot, std::uint32_t revision, std::uint16_t layout_width,
                                  LayoutFlags flags, const tui_theme::Theme& theme, const ConversationView& view,
                                  AppState& state) {
  const std::uint16_t body_width = body_width_for_card(slot, content_width_for(layout_width));
  const std::shared_ptr<const tui_text::CachedBody> body =
      measure_card(slot, revision, body_width, flags, theme, view, state);
  CardRenderContext context = layout_context(slot, theme, view, flags);
  if (body) {
    context.cached_lines = body->rows.data();
    context.cached_line_count = body->rows.size();
    static const tui_text::WrappedRow kNoRow;
    if (body->rows.empty()) context.cached_lines = &kNoRow;  // an empty body is still a cached one
  }
  return slot_card_height(slot, body_width, flags.wrap_flag, context);
}

void assign_row_tops(std::vector<LayoutRow>& rows, bool density) {
  std::uint32_t top = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].top = top;
    top = add_saturating(add_saturating(top, rows[i].height), density ? 0 : 1);
  }
}

std::uint32_t total_height_of(std::span<const LayoutRow> rows) noexcept { return rows.empty() ? 0 : rows.back().bottom(); }

namespace {

struct Measurer {
  const ConversationView& view;
  AppState& state;
  const tui_theme::Theme& theme;
  LayoutFlags flags;
  std::uint16_t width;

  std::uint16_t operator()(const CardSlot& slot, std::uint32_t revision) const {
    return measure_slot_height(slot, revision, width, flags, theme, view, state);
  }
};

void rebuild_tier_one(LayoutCacheState& cache, const LayoutParams& params, const Measurer& measure,
                      std::chrono::steady_clock::time_point started) {
  const ConversationView& view = measure.view;
  const std::optional<TierOne>* previous_source = nullptr;
  if (cache.state != LayoutState::Invalidated) {
    previous_source = &cache.tier1;
  } else if (cache.stash && cache.stash->history_generation == view.history_generation) {
    previous_source = &cache.stash;
  }
  const TierOne* previous = previous_source && *previous_source ? &**previous_source : nullptr;

  auto cards = std::make_shared<std::vector<CardSlot>>(settled_slots(view, measure.flags.derive_options()));
  const SubagentCardPrompts prompts = build_subagent_prompt_index(view);
  TierOne next;
  next.entry_count = params.entry_count;
  next.history_generation = params.history_generation;
  next.width = params.width;
  for (const CardSlot& slot : *cards) {
    if (is_volatile_kind(slot.kind)) continue;
    next.stable_keys.push_back(card_key_of(slot));
    next.stable_revisions.push_back(card_revision(slot, view, prompts));
  }

  bool incremental = false;
  if (previous) {
    const bool grew = params.entry_count > previous->entry_count;
    const bool shrank = params.entry_count < previous->entry_count;
    const bool width_changed = params.width != previous->width;
    const bool history_changed = params.history_generation != previous->history_generation;
    const bool previous_unsettled =
        std::any_of(previous->settled.begin(), previous->settled.end(), [](std::uint8_t s) { return s == 0; });
    incremental = (history_changed && params.history_generation != 0 && view.entries.size() > 64) || shrank ||
                  (cache.stash.has_value() &&
                   ((width_changed && (grew || !history_changed)) || (grew && previous_unsettled)));
  }

  std::size_t position = 0;
  bool all_unchanged_so_far = true;
  const bool shrank = previous && params.entry_count < previous->entry_count;
  for (const CardSlot& slot : *cards) {
    if (is_volatile_kind(slot.kind)) continue;
    const std::size_t i = position++;
    std::uint16_t height = 0;
    bool settled = true;
    const bool same = previous && i < previous->stable_keys.size() && previous->stable_keys[i] == next.stable_keys[i] &&
                      previous->stable_revisions[i] == next.stable_revisions[i];
    const bool unchanged = same && (!shrank || all_unchanged_so_far);
    all_unchanged_so_far = all_unchanged_so_far && same;
    if (!incremental || !card_has_body(slot, view)) {
      height = measure(slot, next.stable_revisions[i]);
    } else {
      const std::uint16_t body_width = body_width_for_card(slot, content_width_for(params.width));
      const BodyCacheKey per_card{next.stable_keys[i], view.render_generation, body_width, measure.flags.wrap_flag,
                                  next.stable_revisions[i]};
      std::shared_ptr<const tui_text::CachedBody> body;
      if (const auto it = measure.state.viewport.wrapped_body_cache.find(per_card);
          it != measure.state.viewport.wrapped_body_cache.end()) {
        body = it->second;
      } else if (is_content_cacheable(slot, view)) {
        body = measure.state.content_wrap_cache.peek(content_key(slot, card_content_fingerprint(slot, view),
                                                                 view.render_generation, body_width,
                                                                 card_expanded(slot, view), measure.flags));
      }
      if (body) {
        height = measure(slot, next.stable_revisions[i]);  // found in a cache: no wrap
      } else {
        if (unchanged) {
          const std::uint64_t h = i < previous->heights.size() ? previous->heights[i] : 2;
          const std::uint64_t from = std::max<std::uint16_t>(previous->width, 1);
          const std::uint64_t to = std::max<std::uint16_t>(params.width, 1);
          height = static_cast<std::uint16_t>(std::clamp<std::uint64_t>((h * from + to - 1) / to, 1, 10000));
          settled = params.width == previous->width && i < previous->settled.size() && previous->settled[i] != 0;
        } else {
          height = 2;
          settled = false;
        }
      }
    }
    next.heights.push_back(at_least_one(height));
    next.settled.push_back(settled ? 1 : 0);
  }
  next.cards = std::move(cards);
  cache.tier1 = std::move(next);
  cache.params = params;
  cache.last.reset();
  cache.last_in_flight = {};
  cache.state = LayoutState::Built;

  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  OW_LOG_DEBUG(kLayoutTarget, "conversation tier-1 cache miss", {"settled_count", cache.tier1->cards->size()},
               {"wraps_computed", wraps_computed()}, {"fingerprints_computed", fingerprints_computed()},
               {"elapsed_us", static_cast<std::uint64_t>(seconds.count()) * 1000000 +
                                  static_cast<std::uint64_t>(nanos.count()) / 1000});
}

InFlightSnapshot in_flight_snapshot(const ConversationView& view) {
  if (!view.in_flight) return {};
  return {true, view.in_flight->revision,
          view.in_flight->text_length + view.in_flight->finished_blocks.size() + view.in_flight->open_blocks.size()};
}

}  // namespace

LayoutResult layout_cards(LayoutCacheState& cache, const ConversationView& view, AppState& state,
                          const tui_theme::Theme& theme, LayoutFlags flags, std::uint16_t width) {
  const auto started = std::chrono::steady_clock::now();
  cache.calls = cache.calls == std::numeric_limits<std::uint32_t>::max() ? cache.calls : cache.calls + 1;
  LayoutParams params;
  params.entry_count = view.entries.size();
  params.render_generation = view.render_generation;
  params.expanded_generation = view.expansion_state ? view.expansion_state->revision : 0;
  params.history_generation = view.history_generation;
  params.width = width;
  params.wrap_flag = flags.wrap_flag;
  params.show_thinking = flags.show_thinking;
  params.show_all_reminders = flags.show_all_reminders;
  params.view_flags = view.display_flags;

  const Measurer measure{view, state, theme, flags, width};
  const bool same_params = cache.tier1 && cache.state != LayoutState::Invalidated && cache.params == params;
  if (!same_params) rebuild_tier_one(cache, params, measure, started);

  const std::array<std::uint64_t, 3> generations{view.history_generation, view.render_generation, view.turn_generation};
  const InFlightSnapshot in_flight = in_flight_snapshot(view);
  if (same_params && cache.state == LayoutState::Complete && cache.last && cache.last_generations == generations &&
      cache.last_in_flight == in_flight) {
    cache.hits = cache.hits == std::numeric_limits<std::uint32_t>::max() ? cache.hits : cache.hits + 1;
    return *cache.last;
  }

  // The live cards join the settled list: the streaming answer at the end, then the footers.
  std::vector<CardSlot> merged = *cache.tier1->cards;
  const std::vector<CardSlot> streaming = derive_in_flight_slots(view);
  merged.insert(merged.end(), streaming.begin(), streaming.end());
  auto cards = std::make_shared<const std::vector<CardSlot>>(insert_turn_status_slots(merged, view));

  const TierOne& tier = *cache.tier1;
  const SubagentCardPrompts no_prompts;
  auto rows = std::make_shared<std::vector<LayoutRow>>();
  rows->reserve(cards->size());
  std::uint32_t stable_position = 0;
  for (std::size_t i = 0; i < cards->size(); ++i) {
    const CardSlot& slot = (*cards)[i];
    LayoutRow row;
    row.card_position = static_cast<std::uint32_t>(i);
    row.stable_position = stable_position;
    if (is_volatile_kind(slot.kind)) {
      row.stable = 0;
      row.height = measure(slot, card_revision(slot, view, no_prompts));
    } else if (stable_position < tier.heights.size()) {
      row.height = tier.heights[stable_position++];
    } else {
      row.height = at_least_one(measure(slot, card_revision(slot, view, no_prompts)));
    }
    rows->push_back(row);
  }
  assign_row_tops(*rows, flags.wrap_flag != 0);
  const std::uint32_t total = total_height_of(*rows);

  cache.last = LayoutResult{cards, rows, total};
  cache.last_generations = generations;
  cache.last_in_flight = in_flight;
  cache.state = cache.any_unsettled() ? LayoutState::Built : LayoutState::Complete;
  return *cache.last;
}

}  // namespace ow::cli::tui
