#include "cli/tui/layout/tui_layout.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/timestamp.hpp"
#include "cli/tui/layout/floating_windows.hpp"
#include "cli/tui/layout/prompt_area.hpp"
#include "cli/tui/layout/render_helpers.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/sidebar/sidebar.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/surface/derive.hpp"
#include "rt/clock.hpp"

namespace ow::cli::tui {

namespace {

namespace tk = ::ow::tui;
using tk::Rect;
using tui_theme::ThemeToken;

HitTarget target(HitTargetKind kind, std::uint32_t first = 0) {
  HitTarget t;
  t.kind = kind;
  t.first = first;
  return t;
}

void fill_background(tk::Buffer& buffer, Rect area, const tk::Style& style) {
  // One blank cell copied over the rows: this runs for every cell of every frame.
  tk::Cell blank;
  blank.set_symbol(" ").set_style(style);
  const Rect clip = area.intersection(buffer.area());
  if (clip.is_empty()) return;
  const Rect whole = buffer.area();
  auto cells = buffer.content();
  for (std::uint16_t y = clip.y; y < clip.bottom(); ++y) {
    const std::size_t row = std::size_t{static_cast<std::uint16_t>(y - whole.y)} * whole.width;
    const std::size_t first = row + static_cast<std::uint16_t>(clip.x - whole.x);
    std::fill(cells.begin() + static_cast<std::ptrdiff_t>(first),
              cells.begin() + static_cast<std::ptrdiff_t>(first + clip.width), blank);
  }
}

void dim_foreground(tk::Buffer& buffer, Rect area, const tui_theme::Theme& theme) {
  const auto fg = theme.resolve(ThemeToken::dim).fg;
  if (!fg) return;
  const Rect clip = area.intersection(buffer.area());
  for (std::uint16_t y = clip.y; y < clip.bottom(); ++y) {
    for (std::uint16_t x = clip.x; x < clip.right(); ++x) buffer.at(x, y).fg = *fg;
  }
}

LayoutFlags display_flags(const config::TuiConfig& c) {
  LayoutFlags f;
  f.wrap_flag = c.density == config::TuiDensity::compact ? 1 : 0;
  f.show_thinking = c.show_all_thinking_blocks ? 1 : 0;
  f.show_all_reminders = c.show_system_reminders ? 1 : 0;
  f.math = c.render_math_as_unicode ? 1 : 0;
  return f;
}

bool shell_mode(PromptRenderMode mode) {
  return mode == PromptRenderMode::LocalCommand || mode == PromptRenderMode::SharedCommand;
}

// The first laid-out card, turn status cards skipped, that reaches the surface's first visible
// row: the card covering it, or the next one when a status card covers it.
std::optional<CardKey> viewport_anchor(const ConversationSurfaceState& surface) {
  if (!surface.painted || !surface.painted->rows || !surface.painted->cards) return std::nullopt;
  const auto& rows = *surface.painted->rows;
  const auto& cards = *surface.painted->cards;
  const std::uint32_t top = surface.painted_top_row;
  for (std::size_t i = 0; i < rows.size() && i < cards.size(); ++i) {
    if (cards[i].kind == CardKind::AgentTurnStatus) continue;
    if (rows[i].bottom() > top) return card_key_of(cards[i]);
  }
  return std::nullopt;
}

}  // namespace

TuiLayout TuiLayout::create(const config::TuiConfig& config) {
  TuiLayout layout;
  layout.config = config;
  layout.status_line_modules = tui::status_line_modules(config.status_line);
  if (const char* home = std::getenv("HOME")) layout.home = std::string(home);
  return layout;
}

PromptRenderMode frame_prompt_mode(const AppState& state) {
  if (state.pending_interrogative) return PromptRenderMode::Normal;
  if (state.command_mode == CommandMode::Local) return PromptRenderMode::LocalCommand;
  if (state.command_mode == CommandMode::Shared) return PromptRenderMode::SharedCommand;
  if (!state.prompt_input.lines().empty() && state.prompt_input.lines().front().starts_with('/')) {
    return PromptRenderMode::Slash;
  }
  return PromptRenderMode::Normal;
}

void apply_sidebar_default_state(AppState& state, const config::TuiConfig& config) {
  state.sidebar_visible = config.sidebar.default_state == config::TuiSidebarDefaultState::open;
}

std::optional<tk::Position> TuiLayout::render(Rect area, tk::Buffer& buffer, AppState& state,
                                              const tui_theme::Theme& theme, const OverlayDrawers& drawers,
                                              const AnimationContext* animations) {
  // 1. The autonomous-permission flag decides how cards wrap.
  if (config.minimize_autonomous_permission_cards != state.minimize_autonomous_permission_cards) {
    state.minimize_autonomous_permission_cards = config.minimize_autonomous_permission_cards;
    state.invalidate_wrap_cache();
  }
  // 2-3. Per-frame lists emptied in place; every cell blank.
  state.viewport.hit_map.clear();
  state.link_targets.clear();
  state.frame_overlays.overlay_rects.clear();
  area = area.intersection(buffer.area());
  fill_background(buffer, area, theme.to_style(ThemeToken::app_background));

  // 4. Mini-mode latch, prompt measurements, split.
  const bool collapsed = apply_mini_mode_latch(state, area.width, config.sidebar.collapse_threshold);
  const bool takeover_pending = state.pending_interrogative.has_value();
  const PromptRenderMode mode = frame_prompt_mode(state);
  const bool mini = area.width < config.sidebar.collapse_threshold;
  const std::uint16_t gutter = mini && area.height >= 2 ? std::min<std::uint16_t>(area.width, 3) : 0;
  const std::uint16_t block_width = static_cast<std::uint16_t>(area.width - gutter);
  const std::uint16_t wrap_width = tk::saturating_sub(block_width, shell_mode(mode) ? 2 : 0);
  EditorPromptArea prompt(state.prompt_input, state.prompt_reference_decorations());
  InputHeightRequest request = 1;
  if (!takeover_pending) {
    prompt.set_wrap_width(wrap_width);
    request = prompt.preferred_height(wrap_width, 8);
  } else if (drawers.takeover) {
    request = drawers.takeover->height_request(state, block_width);
  } else {
    // No takeover view yet: the rows its kind asks for stay reserved (and blank).
    request = interrogative_height_request(interrogative_shape(*state.pending_interrogative), false);
  }
  LayoutFlagsForSplit split_flags;
  split_flags.queued_prompts = !takeover_pending && !state.queued_turn_inputs.empty();
  split_flags.pasted_images = !takeover_pending && !state.pasted_images.empty();
  split_flags.force_rule_above = mode != PromptRenderMode::Normal;
  areas_ = compute_layout_areas(area, request, state.prompt_typeahead, config.sidebar, collapsed, split_flags);
  const LayoutAreas& a = areas_;

  // 5. The time every part of this frame shows.
  const LocalNow now = local_now(clock_override);

  // 6. The updates bar takes the conversation's top 3 rows.
  Rect surface_rect = a.conversation;
  const bool bar = updates_bar_visible(state) && a.conversation.height > 3;
  if (bar) {
    surface_rect.y = static_cast<std::uint16_t>(surface_rect.y + 3);
    surface_rect.height = static_cast<std::uint16_t>(surface_rect.height - 3);
  }
  state.viewport.hit_map.push_region(surface_rect, target(HitTargetKind::Conversation));

  // 7. The conversation.
  const LayoutFlags flags = display_flags(config);
  {
    ConversationView view = ConversationView::from_app_state(state);
    // One clock reading for every card of the frame.
    view.now = rt::current_clock().now();
    view.utc_now = clock_override.value_or(base::now_utc());
    view.animations = animations;
    snapshot.refresh(view, flags.derive_options(), state.card_expansion, state.navigation_selected);
    // Navigation's one-shot request to bring the focused card into view.
    if (state.pending_scroll_to_card) state.viewport.reveal_request = std::exchange(state.pending_scroll_to_card, std::nullopt);
    if (!surface_rect.is_empty()) {
      render_conversation_surface(surface, surface_rect, buffer, view, state, theme, flags);
      const auto anchor = viewport_anchor(surface);
      state.viewport_anchor_card =
          anchor ? std::optional(std::pair{*anchor, state.cards_revision}) : std::nullopt;
    }
  }

  // 8. The updates bar.
  if (bar) {
    if (state.conversation_updates_open) {
      render_expanded_updates_panel(updates_bar, a.conversation, buffer, state, now, theme);
    } else {
      render_collapsed_updates_bar(updates_bar, Rect{a.conversation.x, a.conversation.y, a.conversation.width, 3},
                                   buffer, state, now, theme);
    }
  }

  // 9. The status line's focus dims the conversation.
  if (state.frame_overlays.status_line_focused) dim_foreground(buffer, a.conversation, theme);

  // 10. History search popup (overlay 1).
  std::optional<tk::Position> history_cursor;
  if (drawers.history_search && drawers.history_search->is_open(state)) {
    history_cursor = drawers.history_search->draw(a.conversation, buffer, state, theme);
  }

  // 11. The sidebar.
  if (a.sidebar_state != SidebarLayoutState::hidden && !a.sidebar.is_empty()) {
    const SidebarGeometry geometry{a.sidebar_geometry.side, a.sidebar_state == SidebarLayoutState::collapsed
                                                                ? SidebarState::collapsed
                                                                : SidebarState::open};
    Sidebar(state, config.keyboard, theme, geometry).render(a.sidebar, buffer);
    register_sidebar_regions(state.viewport.hit_map, state, a.sidebar, geometry);
  }

  // 12. Strips.
  render_queued_preview(a.queued_preview, buffer, state, theme);
  render_attachment_strip(a.attachment_strip, buffer, state, theme);

  // 13-16. The bottom block: rules and the prompt input (or the takeover in its place).
  state.viewport.hit_map.push_region(a.bottom_block, target(HitTargetKind::PromptBlock));
  const bool plugin_prompt =
      takeover_pending && (drawers.takeover ? drawers.takeover->is_plugin_capability_prompt(state)
                                            : state.pending_interrogative->type == core::InterrogativeType::capability);
  const tk::Style rule_style = plugin_prompt ? theme.to_style(ThemeToken::plugin_accent) : active_facet_style(state, theme);
  const FloatingWindow window = state.floating_window;
  const bool window_open = window < FloatingWindow::None;
  const bool large_window = window_open && is_large_floating_window(window);
  render_prompt_rule(a.rule_above_input, buffer, mode == PromptRenderMode::Normal ? rule_style : active_facet_style(state, theme),
                     mode, theme);
  const bool prompt_focused = !state.navigation_active && !state.frame_overlays.status_line_focused;
  if (!takeover_pending) {
    prompt.draw(a.prompt_input, buffer, theme, prompt_focused, mode);
    const Rect text{static_cast<std::uint16_t>(a.prompt_input.x + (shell_mode(mode) ? 2 : 0)), a.prompt_input.y,
                    tk::saturating_sub(a.prompt_input.width, shell_mode(mode) ? 2 : 0), a.prompt_input.height};
    if (!text.is_empty() && prompt.needs_scrollbar(text.width, text.height)) {
      state.viewport.hit_map.push_region(Rect{static_cast<std::uint16_t>(text.right() - 1), text.y, 1, text.height},
                                         target(HitTargetKind::PromptScrollbar));
    }
  } else if (!large_window && drawers.takeover) {
    drawers.takeover->draw(a.prompt_input, buffer, state, theme);
  }
  render_prompt_rule(a.rule_below_input, buffer, rule_style, PromptRenderMode::Normal, theme);

  // 17. Completion popup (overlay 3).
  if (drawers.completion && !a.completion_menu.is_empty()) drawers.completion->draw(a.completion_menu, buffer, state, theme);

  // 18. Mini gutter.
  if (a.mini_mode && !a.mini_gutter.is_empty()) {
    render_mini_gutter(a.mini_gutter, buffer, active_facet_style(state, theme), a.sidebar_geometry.side,
                       a.sidebar_state == SidebarLayoutState::open);
    state.viewport.hit_map.push_region(a.mini_gutter, target(HitTargetKind::MiniToggle));
  }

  // 19. Status line.
  const StatusLineContext status{&status_line_modules, home, &config.keyboard};
  render_status_line(status, a.status_line, buffer, state, theme);
  state.viewport.hit_map.push_region(a.status_line, target(HitTargetKind::StatusLine));
  record_status_regions(status, a.status_line, state);

  // 20. Floating window (overlay 4).
  Rect window_rect;
  if (window_open) {
    window_rect = floating_window_rect(area, window);
    const Rect region = large_window ? window_rect : area;
    state.viewport.hit_map.push_region(region, HitTarget::window(window));
    if (!region.is_empty()) state.frame_overlays.overlay_rects.push_back(region);
    render_floating_window(window, area, window_rect, buffer, state, theme, config.keyboard, drawers.windows,
                           config.sidebar.collapse_threshold, display_flags(config));
  }

  // 21. The takeover over a large window (overlay 5).
  state.frame_overlays.takeover_over_window = false;
  state.frame_overlays.takeover_block = Rect{};
  if (large_window && takeover_pending) {
    clear_rect(buffer, a.bottom_block, theme.to_style(ThemeToken::floating_window_background));
    render_prompt_rule(a.rule_above_input, buffer, rule_style, PromptRenderMode::Normal, theme);
    // The block takes the clicks from the window below it; the takeover's own regions win.
    state.viewport.hit_map.push_region(a.bottom_block, target(HitTargetKind::PromptBlock));
    if (drawers.takeover) drawers.takeover->draw(a.prompt_input, buffer, state, theme);
    render_prompt_rule(a.rule_below_input, buffer, rule_style, PromptRenderMode::Normal, theme);
    state.frame_overlays.takeover_over_window = true;
    state.frame_overlays.takeover_block = a.bottom_block;
  }

  // 22. The cursor.
  if (history_cursor && !takeover_pending) return history_cursor;
  if (takeover_pending) {
    return drawers.takeover ? drawers.takeover->cursor(a.prompt_input, state) : std::nullopt;
  }
  if (window == FloatingWindow::Feedback) {
    return drawers.windows ? drawers.windows->feedback_cursor(window_rect, state) : std::nullopt;
  }
  if (!prompt_focused || a.prompt_input.is_empty()) return std::nullopt;
  const std::uint16_t offset = shell_mode(mode) ? 2 : 0;
  const Rect input = a.prompt_input;
  if (input.width <= offset) return std::nullopt;
  const std::uint16_t text_width = prompt.needs_scrollbar(static_cast<std::uint16_t>(input.width - offset), input.height)
                                       ? static_cast<std::uint16_t>(input.width - offset - 1)
                                       : static_cast<std::uint16_t>(input.width - offset);
  const auto [row, col] = prompt.caret(text_width);
  const std::size_t y = std::min<std::size_t>(row, input.height - 1u);
  const std::size_t x = std::min<std::size_t>(col + offset, input.width - 1u);
  return tk::Position{static_cast<std::uint16_t>(input.x + x), static_cast<std::uint16_t>(input.y + y)};
}

}  // namespace ow::cli::tui
