#include "cli/tui/surface/goal_status_card.hpp"

#include <fmt/format.h>

#include "cli/tui/surface/notice_cards.hpp"
#include "cli/tui/surface/revision.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

namespace {

const entry::GoalStatus* goal_of(const CardRenderContext& context, std::uint64_t index) {
  const ConversationEntry* e = context.view ? context.view->entry(index) : nullptr;
  return e ? e->get_if<entry::GoalStatus>() : nullptr;
}

void append(std::vector<tui_text::WrappedRow>& out, std::vector<tui_text::WrappedRow> piece) {
  const std::size_t base = out.empty() ? 0 : out.back().source_line + 1;
  for (tui_text::WrappedRow& row : piece) {
    row.source_line += base;
    out.push_back(std::move(row));
  }
}

}  // namespace

void GoalStatusCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (area.width == 0 || area.height == 0) return;
  const entry::GoalStatus* goal = goal_of(context, entry_index_);
  if (!goal) return;
  render_head_line(area, buffer, context,
                   tk::Line{{tk::Span{tui_text::sanitize(goal->status), theme_of(context).to_style(ThemeToken::goal_accent)}},
                            {},
                            {}});
}

tui_text::CachedBody GoalStatusCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                          const CardRenderContext& context) const {
  const entry::GoalStatus* goal = goal_of(context, entry_index_);
  if (!goal || width == 0) return {};
  std::vector<tui_text::WrappedRow> rows;
  if (goal->status_kind == 0 && !goal->text.empty()) {
    rows = barred_body(goal->text, width, theme, ThemeToken::tool_detail_bar).rows;
  }
  if (goal->limits) {
    const entry::GoalCardLimits& limits = *goal->limits;
    std::string resumes;
    if (!limits.max_agent_resumes_per_goal) {
      resumes = fmt::format("Agent resumes: {} used", limits.agent_resumes_used);
    } else if (*limits.max_agent_resumes_per_goal == 0) {
      resumes = "Agent resumes: disabled (only the operator can resume a blocked goal)";
    } else {
      resumes = fmt::format("Agent resumes: {} used of {}", limits.agent_resumes_used, *limits.max_agent_resumes_per_goal);
    }
    std::string fuel =
        limits.max_continuations_per_goal
            ? fmt::format("Fuel: {} of {} continuations used; an agent resume spends one and never resets the budget",
                          limits.continuations_used, *limits.max_continuations_per_goal)
            : fmt::format("Fuel: {} continuations used; an agent resume spends one and never resets the budget",
                          limits.continuations_used);
    const tk::Style body = theme.to_style(ThemeToken::body);
    for (std::string* line : {&resumes, &fuel}) {
      tk::Text text;
      text.lines.push_back(tk::Line{{tk::Span{std::move(*line), body}}, {}, {}});
      append(rows, tui_text::wrap_text(text, width));
    }
  }
  return tui_text::CachedBody::from_rows(std::move(rows));
}

void GoalStatusCard::render_body(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (context.has_cached_lines()) {
    render_body_common(context.cached_lines, context.cached_line_count, area, buffer, context, key());
    return;
  }
  count_wrap_computed();
  const tui_text::CachedBody body = wrap(area.width, theme_of(context), 0, context);
  render_body_common(body.rows.data(), body.rows.size(), area, buffer, context, key());
}

}  // namespace ow::cli::tui
