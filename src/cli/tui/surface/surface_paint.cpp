#include "cli/tui/surface/surface_paint.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "cli/tui/links/link_regions.hpp"
#include "cli/tui/surface/animation_context.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/revision.hpp"
#include "cli/tui/surface/selection.hpp"
#include "tui_theme/model_family.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

namespace {

bool is_live_reminder_slot(const CardSlot& slot, const ConversationView& view) {
  if (slot.kind != CardKind::SystemReminder || !slot.anchored()) return false;
  const ConversationEntry* e = view.entry(slot.entry_index);
  const auto* reminder = e ? e->get_if<entry::SystemReminder>() : nullptr;
  return reminder && is_always_shown_reminder(reminder->reason.tag());
}

std::uint16_t sub_floor(std::uint32_t a, std::uint32_t b) noexcept { return a > b ? static_cast<std::uint16_t>(a - b) : 0; }

}  // namespace

tk::Style card_background_style(CardKind kind, const tui_theme::Theme& theme) {
  switch (kind) {
    case CardKind::UserPrompt:
    case CardKind::ContextClear:
    case CardKind::LocalCommand: return theme.to_style(ThemeToken::user_message_background);
    case CardKind::AgentResponse:
    case CardKind::AgentInstructions:
    case CardKind::AgentTurnStatus:
    case CardKind::Tool:
    case CardKind::InFlightResponse: return theme.to_style(ThemeToken::assistant_message_background);
    case CardKind::SystemReminder: return theme.to_style(ThemeToken::system_reminder_background);
    default: return theme.to_style(ThemeToken::app_background).patch(theme.to_style(ThemeToken::body));
  }
}

std::uint16_t head_left_inset(const CardSlot& slot, const ConversationView& view) {
  if (is_live_reminder_slot(slot, view)) return insets_for(slot).left;
  switch (slot.kind) {
    case CardKind::UserPrompt:
    case CardKind::AgentResponse:
    case CardKind::AgentInstructions:
    case CardKind::AgentTurnStatus:
    case CardKind::Tool:
    case CardKind::SystemReminder:
    case CardKind::ContextClear:
    case CardKind::InFlightResponse:
    case CardKind::LocalCommand: return 1;
    default: return 0;
  }
}

CardRenderContext build_render_context(const CardSlot& slot, const tui_theme::Theme& theme, const ConversationView& view,
                                       const tui_text::CachedBody* body, std::uint8_t math) {
  static const tui_text::WrappedRow kNoRow;
  CardRenderContext context;
  if (body) {
    context.cached_lines = body->rows.empty() ? &kNoRow : body->rows.data();
    context.cached_line_count = body->rows.size();
  }
  context.base_style = card_background_style(slot.kind, theme);
  context.theme = &theme;
  context.view = &view;
  context.head_background = view.animations ? animation_head_token(*view.animations, card_key_of(slot)) : kNoThemeToken;
  context.focused = view.focused && *view.focused && **view.focused == card_key_of(slot) ? 1 : 0;
  context.expanded = card_expanded(slot, view) ? 1 : 0;
  context.math = math;
  return context;
}

std::string format_elapsed_ms(std::uint64_t ms) {
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms < 60000) return fmt::format("{}s", ms / 1000);
  if (ms < 3600000) {
    const std::uint64_t minutes = ms / 60000, seconds = ms % 60000 / 1000;
    return seconds == 0 ? fmt::format("{}m", minutes) : fmt::format("{}m {}s", minutes, seconds);
  }
  const std::uint64_t hours = ms / 3600000, minutes = ms % 3600000 / 60000;
  return minutes == 0 ? fmt::format("{}h", hours) : fmt::format("{}h {}m", hours, minutes);
}

PaintOutcome paint_card(const PaintRequest& r) {
  PaintOutcome out;
  const Card& card = *r.card;
  const CardRenderContext& context = *r.context;
  const Insets insets = insets_for(*r.slot);
  out.head_rows = std::min(r.card_height, card.head_height());
  const auto columns = [&](std::uint16_t left) {
    const std::uint16_t x = std::min(r.content_width, left);
    return std::pair{x, sub_floor(sub_floor(r.content_width, x), insets.right)};
  };
  if (r.rows_to_skip < out.head_rows) {
    const auto [x, width] = columns(head_left_inset(*r.slot, *r.view));
    const std::uint16_t height = std::min<std::uint16_t>(r.visible_rows, out.head_rows - r.rows_to_skip);
    card.render_head(tk::Rect{x, 0, width, height}, *r.scratch, context);
  }
  const std::uint16_t first_body_row = sub_floor(out.head_rows, r.rows_to_skip);
  const std::uint16_t body_above = sub_floor(r.rows_to_skip, out.head_rows);
  if (first_body_row < r.visible_rows) {
    const auto [x, width] = columns(insets.left);
    const tk::Rect body{x, first_body_row, width, static_cast<std::uint16_t>(r.visible_rows - first_body_row)};
    const std::uint32_t from = std::uint32_t{body_above} + (is_live_reminder_slot(*r.slot, *r.view) ? 1 : 0);
    const auto first_row = static_cast<std::uint16_t>(std::min<std::uint32_t>(from, 0xFFFF));
    if (context.has_cached_lines()) {
      render_cached_lines(context.cached_lines, context.cached_line_count, body, *r.scratch, context, card.key(),
                          first_row);
      if (context.focused) {
        const std::span<const tui_text::WrappedRow> lines(context.cached_lines,
                                                          static_cast<std::size_t>(context.cached_line_count));
        for (const SelectionRange& range : card_selection_ranges(context.view, card.key(), lines)) {
          if (range.line < first_row || range.line - first_row >= body.height) continue;
          const auto [left, right] = char_range_columns(lines[static_cast<std::size_t>(range.line)], range.start, range.end);
          const std::uint32_t start = std::min<std::uint32_t>(body.x + left, body.x + body.width);
          const std::uint32_t end = std::min<std::uint32_t>(body.x + right, body.x + body.width);
          if (start >= end) continue;
          out.selected_columns.push_back({static_cast<std::uint16_t>(body.y + (range.line - first_row)),
                                          static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end)});
        }
      }
    } else if (first_row == 0) {
      card.render_body(body, *r.scratch, context);
    } else {
      // The card's own painting starts at its first line: wrap it here to start further down.
      static const tui_theme::Theme fallback{};
      count_wrap_computed();
      const tui_text::CachedBody lines = card.wrap(width, context.theme ? *context.theme : fallback, 0, context);
      render_cached_lines(lines.rows.data(), lines.rows.size(), body, *r.scratch, context, card.key(), first_row);
    }
  }
  out.rows_painted = r.visible_rows;
  return out;
}

bool is_agent_side(CardKind kind) noexcept {
  return kind == CardKind::AgentResponse || kind == CardKind::AgentInstructions || kind == CardKind::AgentTurnStatus ||
         kind == CardKind::Tool || kind == CardKind::InFlightResponse;
}

tk::Rect content_rect(const CardSlot& slot, const LayoutArea& area, std::uint16_t top, std::uint16_t height) {
  const bool user_side = slot.kind == CardKind::UserPrompt || slot.kind == CardKind::SystemReminder ||
                         slot.kind == CardKind::ContextClear || slot.kind == CardKind::LocalCommand;
  const std::uint16_t shift = user_side ? std::min<std::uint16_t>(area.width, 5) : 0;
  return tk::Rect{static_cast<std::uint16_t>(area.x + shift), top, content_width_for(area.width), height};
}

std::optional<SideBar> side_bar_glyph(const CardSlot& slot, tk::Rect content, const LayoutArea& area,
                                      const tui_theme::Theme& theme, const ConversationView& view) {
  const std::uint32_t right_edge = std::uint32_t{area.x} + area.width;
  switch (slot.kind) {
    case CardKind::UserPrompt:
    case CardKind::LocalCommand:
      // The facet's own colour needs the facet table, which the view does not carry yet.
      if (content.x < area.x) return std::nullopt;
      return SideBar{content.x, theme.to_style(ThemeToken::facet_chrome)};
    case CardKind::ContextClear:
      if (content.x < area.x) return std::nullopt;
      return SideBar{content.x, theme.to_style(ThemeToken::error)};
    case CardKind::AgentResponse:
    case CardKind::AgentInstructions:
    case CardKind::AgentTurnStatus:
    case CardKind::Tool:
    case CardKind::InFlightResponse: {
      if (content.width == 0) return std::nullopt;
      const std::uint32_t last = std::uint32_t{content.x} + content.width - 1;
      if (last >= right_edge) return std::nullopt;
      std::optional<std::string_view> model;
      if (slot.anchored() && slot.entry_index < view.entry_models.size()) {
        const auto& recorded = view.entry_models[static_cast<std::size_t>(slot.entry_index)].model;
        if (recorded && !recorded->empty()) model = *recorded;
      }
      if (!model && !view.current_model.empty()) model = view.current_model;
      return SideBar{static_cast<std::uint16_t>(last), theme.to_style(tui_theme::family_token_for_model(model))};
    }
    default: return std::nullopt;
  }
}

// The link pieces of a card's visible body rows, as regions of the hit map with their targets.
void record_body_links(const LayoutRow& row, const CardSlot& slot, const ConversationView& view,
                       const tui_text::CachedBody& body, std::int64_t head, const LayoutArea& area, std::uint32_t top_row,
                       const tk::Rect& content, AppState& state) {
  const std::uint64_t body_top = std::uint64_t{row.top} + static_cast<std::uint64_t>(std::max<std::int64_t>(head, 0));
  const std::uint64_t card_end = std::uint64_t{row.top} + row.height;
  if (body_top >= card_end) return;
  const std::uint64_t first_visible = std::max<std::uint64_t>(body_top, top_row);
  const std::uint64_t view_end = std::uint64_t{top_row} + area.viewport_rows;
  if (first_visible >= std::min(card_end, view_end)) return;
  const std::uint16_t y = static_cast<std::uint16_t>(area.y + (first_visible - top_row));
  const tk::Rect body_rect{content.x, y, content.width,
                           static_cast<std::uint16_t>(std::min<std::uint64_t>(std::min(card_end, view_end) - first_visible, 0xFFFF))};
  const Insets insets = insets_for(slot);
  const CardLinkPlacement placement{top_row,
                                    area.viewport_rows,
                                    body_top,
                                    static_cast<std::uint16_t>(std::min<std::uint64_t>(card_end - body_top, 0xFFFF)),
                                    body_rect,
                                    static_cast<std::uint16_t>(is_live_reminder_slot(slot, view) ? 1 : 0),
                                    insets.left,
                                    insets.right};
  std::map<std::uint32_t, std::string> table;
  for (std::size_t i = 0; i < body.links.size(); ++i) table.emplace(static_cast<std::uint32_t>(i), body.links[i].url);
  record_link_regions(LinkRegionContext{state.viewport.hit_map, state.link_targets}, placement, body.rows, table);
}

void paint_surface_card(const LayoutRow& row, const CardSlot& slot, const ConversationView& view, AppState& state,
                        const tui_theme::Theme& theme, LayoutFlags flags, const LayoutArea& area,
                        std::uint32_t top_row, tk::Buffer& buffer) {
  const std::uint64_t view_end = std::uint64_t{top_row} + area.viewport_rows;
  const std::uint64_t first = std::max<std::uint64_t>(row.top, top_row);
  const std::uint64_t last = std::min<std::uint64_t>(std::uint64_t{row.top} + row.height, view_end);
  if (first >= last) return;
  const std::uint16_t visible = static_cast<std::uint16_t>(std::min<std::uint64_t>(last - first, 0xFFFF));
  const std::uint16_t screen_y = static_cast<std::uint16_t>(area.y + (first - top_row));
  const tk::Rect content = content_rect(slot, area, screen_y, visible);
  if (content.width == 0) return;

  const std::uint16_t body_width = body_width_for_card(slot, content.width);
  const SubagentCardPrompts none;
  const std::uint32_t revision = card_revision(slot, view, view.subagent_prompts ? *view.subagent_prompts : none);
  const std::shared_ptr<const tui_text::CachedBody> body =
      measure_card(slot, revision, body_width, flags, theme, view, state);
  const CardRenderContext context = build_render_context(slot, theme, view, body.get(), flags.math);
  const std::unique_ptr<Card> card = make_card(slot, &view);
  const std::uint16_t rows_to_skip = static_cast<std::uint16_t>(std::min<std::uint64_t>(first - row.top, 0xFFFF));

  tk::Buffer scratch(tk::Rect{0, 0, content.width, visible});
  scratch.set_style(scratch.area(), context.base_style);
  const PaintOutcome painted = paint_card(PaintRequest{card.get(), &context, &slot, &view,
                                                       static_cast<std::uint16_t>(std::min<std::uint32_t>(row.height, 0xFFFF)),
                                                       rows_to_skip, visible, content.width, &scratch});
  if (context.base_style.bg) {
    for (tk::Cell& cell : scratch.content()) {
      if (cell.bg == tk::Color::reset()) cell.bg = *context.base_style.bg;
    }
  }
  const tk::Style focus = theme.to_style(ThemeToken::focus_ring);
  for (std::uint16_t y = 0; y < visible; ++y) {
    for (std::uint16_t x = 0; x < content.width; ++x) {
      tk::Cell* target = buffer.cell(tk::Position{static_cast<std::uint16_t>(content.x + x), static_cast<std::uint16_t>(screen_y + y)});
      if (!target) continue;
      *target = scratch.at(x, y);
      if (context.focused) target->set_style(focus);
    }
  }
  const tk::Style over_focus = theme.to_style(ThemeToken::selected_over_focus);
  for (const PaintOutcome::SelectedColumns& span : painted.selected_columns) {
    for (std::uint16_t x = span.start; x < span.end; ++x) {
      tk::Cell* target = buffer.cell(tk::Position{static_cast<std::uint16_t>(content.x + x),
                                                  static_cast<std::uint16_t>(screen_y + span.row)});
      if (target) target->set_style(over_focus);
    }
  }
  if (const std::optional<SideBar> bar = side_bar_glyph(slot, content, area, theme, view)) {
    tk::Style style;
    style.fg = bar->style.fg;
    style.bg = context.focused ? focus.bg : context.base_style.bg;
    for (std::uint16_t y = 0; y < visible; ++y) {
      if (tk::Cell* cell = buffer.cell(tk::Position{bar->column, static_cast<std::uint16_t>(screen_y + y)})) {
        cell->set_symbol("┃");
        cell->set_style(style);
      }
    }
  }
  const std::int64_t head = card->head_height();
  const std::uint16_t head_rows = static_cast<std::uint16_t>(std::clamp<std::int64_t>(head - rows_to_skip, 0, visible));
  (void)painted;
  HitTarget target{HitTargetKind::Card, insets_for(slot).left, head_rows, card_key_of(slot),
                   std::int64_t{rows_to_skip} - head + (is_live_reminder_slot(slot, view) ? 1 : 0)};
  state.viewport.hit_map.push_region(content, target);
  // After the card's own region, so that a click on a link finds the link.
  if (body && !body->links.empty()) record_body_links(row, slot, view, *body, head, area, top_row, content, state);
}

void paint_external_bar(const LayoutRow& upper, const CardSlot& upper_slot, const LayoutRow& lower,
                        const CardSlot& lower_slot, const ConversationView& view, const tui_theme::Theme& theme,
                        const LayoutArea& area, std::uint32_t top_row, tk::Buffer& buffer) {
  if (upper.bottom() >= lower.top || !is_agent_side(upper_slot.kind) || !is_agent_side(lower_slot.kind)) return;
  const tk::Style background = theme.to_style(ThemeToken::assistant_message_background);
  const std::uint64_t view_end = std::uint64_t{top_row} + area.viewport_rows;
  for (std::uint64_t gap = std::max<std::uint64_t>(upper.bottom(), top_row); gap < lower.top && gap < view_end; ++gap) {
    const std::uint16_t y = static_cast<std::uint16_t>(area.y + (gap - top_row));
    const tk::Rect content = content_rect(upper_slot, area, y, 1);
    for (std::uint16_t x = content.x; x < content.x + content.width; ++x) {
      if (tk::Cell* cell = buffer.cell(tk::Position{x, y})) {
        cell->reset();
        cell->set_style(background);
      }
    }
    if (const std::optional<SideBar> bar = side_bar_glyph(upper_slot, content, area, theme, view)) {
      if (tk::Cell* cell = buffer.cell(tk::Position{bar->column, y})) {
        cell->set_symbol("┃");
        tk::Style style;
        style.fg = bar->style.fg;
        style.bg = background.bg;
        cell->set_style(style);
      }
    }
  }
}

}  // namespace ow::cli::tui
