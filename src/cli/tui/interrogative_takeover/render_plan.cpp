#include "cli/tui/interrogative_takeover/render_plan.hpp"

#include <algorithm>
#include <string>

#include "base/utf8.hpp"
#include "cli/tui/interrogative_takeover/permission_choices.hpp"
#include "cli/tui/interrogative_takeover/render.hpp"
#include "cli/tui/interrogative_takeover/render_rows.hpp"
#include "cli/tui/links/takeover_text.hpp"
#include "cli/tui/surface/truncate.hpp"
#include "tui_kit/unicode/width.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::tui {

namespace {

using ::ow::tui::Buffer;
using ::ow::tui::Line;
using ::ow::tui::Modifier;
using ::ow::tui::Rect;
using ::ow::tui::Style;
using tui_theme::ThemeToken;
using D = core::PlanHandoffDecision;

Style bold_render_plan(Style s) {
  s.add_modifier = s.add_modifier | Modifier::kBold;
  return s;
}


std::string flat(std::string_view text) {
  std::string out = tui_text::sanitize(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\t', ' ');
  return out;
}

const std::string& decision_label(const D& decision, const core::PlanHandoffActionLabels& labels) {
  if (std::holds_alternative<D::ImplementNewContext>(decision.v)) return labels.implement_new_context;
  if (std::holds_alternative<D::ImplementCurrentContext>(decision.v)) return labels.implement_current_context;
  if (std::holds_alternative<D::Cancel>(decision.v)) return labels.cancel;
  return labels.refuse;
}

// A scrolled markdown document in `rect` (one column narrower with a scrollbar when it
// overflows), with its text and scrollbar regions.
DocumentDraw draw_document(const InterrogativeTakeover& takeover, TakeoverPane pane, Buffer& buffer, Rect rect,
                           const std::vector<Line>& lines, std::uint32_t offset, const tui_theme::Theme& theme) {
  DocumentDraw out;
  ScrollTriple& t = out.scroll;
  t.content = static_cast<std::uint32_t>(lines.size());
  t.viewport = rect.height;
  t.offset = std::min(offset, t.content > t.viewport ? t.content - t.viewport : 0);
  const bool overflow = t.content > t.viewport;
  const std::uint16_t text_width = overflow ? sat_sub(rect.width, 1) : rect.width;
  for (std::uint32_t i = 0; i < t.viewport && t.offset + i < lines.size(); ++i) {
    buffer.set_line(rect.x, static_cast<std::uint16_t>(rect.y + i), lines[t.offset + i], text_width);
  }
  render_takeover_scrollbar(buffer, rect, t.content, t.offset, t.viewport, theme);
  const Rect text{rect.x, rect.y, text_width, rect.height};
  highlight_pane_selection(buffer, text, takeover, pane, t.offset, theme);
  out.regions.push_back({HitTarget{HitTargetKind::InterrogativeContext, t.offset, static_cast<std::uint32_t>(pane)}, text});
  if (overflow) {
    out.regions.push_back({HitTarget{HitTargetKind::InterrogativeContextScrollbar, rect.y, rect.height},
                           Rect{static_cast<std::uint16_t>(rect.right() - 1), rect.y, 1, rect.height}});
  }
  return out;
}

}  // namespace

std::uint16_t plan_choice_block_height(std::size_t decisions) { return decisions >= 3 ? 8 : 7; }

DocumentDraw render_plan_view(const InterrogativeTakeover& takeover, const PendingInterrogative& pending, Buffer& buffer,
                              Rect area, const tui_theme::Theme& theme, const config::TuiKeyboardConfig& keyboard,
                              std::uint64_t theme_generation) {
  DocumentDraw out;
  takeover.answer_rect().reset();
  if (area.is_empty()) return out;
  const std::uint16_t w = area.width, h = area.height;
  const TakeoverRows rows{buffer, area, sat_sub(h, 1)};
  const auto* event = interrogative_event(pending);
  if (event == nullptr || !event->plan_handoff) {
    rows.text(2, "Missing plan payload.", theme.to_style(ThemeToken::warning));
    return out;
  }
  const core::PlanHandoffContext& plan = **event->plan_handoff;
  const Style accent = theme.to_style(ThemeToken::accent), body = theme.to_style(ThemeToken::body);

  // The target line, with the key that hides the plan and its arrow at the right.
  const std::string toggle = command_key_label("toggle-sidebar", keyboard);
  const std::string hint = toggle.empty() ? std::string() : "[" + toggle + "] ";
  const auto hint_width = static_cast<std::uint16_t>(::ow::tui::str_width(hint));
  const std::uint16_t line_width = sat_sub(w, static_cast<std::uint32_t>(hint_width) + 1);
  rows.text(1,
            truncate_with_ellipsis("Target: " + flat(plan.target_facet) + "    Plan: " + flat(plan.display_path),
                                   line_width),
            theme.to_style(ThemeToken::dim));
  const std::uint16_t hint_x = w > hint_width ? sat_sub(w, static_cast<std::uint32_t>(hint_width) + 1) : sat_sub(w, 1);
  if (w > hint_width) rows.text(1, hint, accent, hint_x);
  rows.text(1, takeover.plan_collapsed() ? "▲" : "▼", accent, sat_sub(w, 1));
  const HitTarget toggle_target{HitTargetKind::InterrogativeContextToggle};
  if (area.y > 0) out.regions.push_back({toggle_target, Rect{area.x, static_cast<std::uint16_t>(area.y - 1), w, 1}});
  if (h > 1) {
    out.regions.push_back(
        {toggle_target, Rect{static_cast<std::uint16_t>(area.x + hint_x), static_cast<std::uint16_t>(area.y + 1),
                             sat_sub(w, hint_x), 1}});
  }

  const auto choices = takeover.plan_choices();
  const std::uint16_t block = plan_choice_block_height(choices.size());
  // The body: from row 3 to two rows above the decisions.
  if (!takeover.plan_collapsed()) {
    const std::uint16_t band_end = sat_sub(h, static_cast<std::uint32_t>(block) + 2);
    if (band_end > 3) {
      const std::uint16_t width = std::max<std::uint16_t>(sat_sub(w, 1), 1);
      const auto& lines = cached_markdown(takeover.plan_cache(), plan.plan_text, width, theme_generation, theme);
      const Rect rect{area.x, static_cast<std::uint16_t>(area.y + 3), w, static_cast<std::uint16_t>(band_end - 3)};
      DocumentDraw body_draw =
          draw_document(takeover, TakeoverPane::plan, buffer, rect, lines, takeover.plan_scroll().offset, theme);
      out.scroll = body_draw.scroll;
      for (auto& r : body_draw.regions) out.regions.push_back(std::move(r));
    }
  } else {
    takeover.plan_cache() = RenderCache{};
  }

  // The decisions, then the feedback label and its editor.
  std::uint16_t row = sat_sub(h, block);
  for (std::size_t i = 0; i < choices.size(); ++i, ++row) {
    const bool selected = takeover.plan_choice() == i;
    const std::string text = std::string(selected ? ">" : " ") + " " + std::to_string(i + 1) + ". " +
                             flat(decision_label(choices[i], plan.action_labels));
    rows.text(row, text, selected ? bold_render_plan(accent) : body);
  }
  if (row + 1 < h) {
    const bool editing = takeover.plan_refusal_editing();
    auto box = answer_editor_block(takeover.drawn_answer(), editing, flat(plan.action_labels.refuse), area, buffer,
                                   theme, static_cast<std::uint16_t>(area.y + row),
                                   static_cast<std::uint16_t>(area.y + h - 1));
    if (editing) takeover.answer_rect() = box;
  }

  std::vector<TakeoverHint> hints;
  if (!takeover.plan_collapsed()) {
    hints.push_back({{"interrogative-scroll-up", "interrogative-scroll-down"}, "Scroll Plan"});
    hints.push_back({{"interrogative-copy"}, "Copy Plan"});
  }
  hints.push_back({{"interrogative-select-previous", "interrogative-select-next"}, "Select"});
  hints.push_back({{}, "Choose", number_key_label(choices.size())});
  hints.push_back({{"interrogative-submit"}, "Submit"});
  hints.push_back({{"interrogative-cancel"}, "Cancel"});
  hints.push_back({{}, "Refuse/Edit", "Tab"});
  draw_takeover_hints(buffer, area, hints, keyboard, theme);
  return out;
}

DocumentDraw render_goal_view(const InterrogativeTakeover& takeover, const PendingInterrogative& pending,
                              Buffer& buffer, Rect area, const tui_theme::Theme& theme,
                              const config::TuiKeyboardConfig& keyboard, std::uint64_t theme_generation) {
  DocumentDraw out;
  if (area.is_empty()) return out;
  const std::uint16_t w = area.width, h = area.height;
  const TakeoverRows rows{buffer, area, sat_sub(h, 1)};
  const std::vector<TakeoverHint> hints{{{"interrogative-yes"}, "Yes"}, {{"interrogative-no"}, "No (Esc)"}};
  const auto* event = interrogative_event(pending);
  if (event == nullptr || !event->goal_proposal) {
    rows.text(2, "Missing goal proposal payload.", theme.to_style(ThemeToken::warning));
    draw_takeover_hints(buffer, area, hints, keyboard, theme);
    return out;
  }
  const core::GoalProposalContext& goal = **event->goal_proposal;
  const std::string title = base::trim_unicode_whitespace(goal.title).empty() ? "Accept this goal?" : flat(goal.title);
  rows.text(0, truncate_with_ellipsis(title, w), theme.to_style(ThemeToken::goal_accent));
  // The summary: from row 2, at most 8 rows, ending two rows above the bottom.
  const std::uint16_t end = std::min<std::uint16_t>(10, sat_sub(h, 2));
  if (end > 2) {
    const std::uint16_t width = std::max<std::uint16_t>(sat_sub(w, 1), 1);
    const auto& lines = cached_markdown(takeover.goal_cache(), goal.proposed_summary, width, theme_generation, theme);
    const Rect rect{area.x, static_cast<std::uint16_t>(area.y + 2), w, static_cast<std::uint16_t>(end - 2)};
    out = draw_document(takeover, TakeoverPane::goal, buffer, rect, lines, takeover.goal_scroll().offset, theme);
  }
  draw_takeover_hints(buffer, area, hints, keyboard, theme);
  return out;
}

}  // namespace ow::cli::tui
