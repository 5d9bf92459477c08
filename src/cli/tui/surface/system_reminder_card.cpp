#include "cli/tui/surface/system_reminder_card.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <variant>

#include "cli/tui/surface/revision.hpp"
#include "core/message/renderings.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/markdown/render.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;
using Known = core::KnownSystemReminderReason;

std::optional<std::string> system_reminder_warning(const core::SystemReminderReason& reason, std::string_view body) {
  const Known* known = reason.known();
  if (!known) return std::nullopt;
  return std::visit(
      [&](const auto& r) -> std::optional<std::string> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Known::ReasoningLoopTurnEscalation>) {
          return fmt::format(
              "extended reasoning stalled {} times in this turn — recovery retried automatically; if this repeats, "
              "switch models or simplify the request",
              r.turn_detections);
        } else if constexpr (std::is_same_v<T, Known::LspServerMissing>) {
          return core::format_lsp_server_missing_message(r.server_id, r.command, r.aliases, r.file_type);
        } else if constexpr (std::is_same_v<T, Known::ModelGroupDegraded>) {
          return std::string(body);
        } else if constexpr (std::is_same_v<T, Known::RepeatedIdenticalToolCalls>) {
          return fmt::format(
              "repeated identical tool calls — the same call ran {} times without progress; try a different tool or "
              "different arguments",
              r.consecutive_calls);
        } else if constexpr (std::is_same_v<T, Known::CompactionEscalation>) {
          return std::string(
              "automatic context compaction failed repeatedly — use `/compact` to retry manually, rewind to an "
              "earlier point, or use `/clear` to start with a fresh context before continuing.");
        } else {
          return std::nullopt;
        }
      },
      known->value);
}

std::optional<ReminderEntryView> system_reminder_card_entry(const SystemReminderCard& card, const ConversationView& view) {
  const ConversationEntry* e = view.entry(card.entry_index());
  const auto* reminder = e ? e->get_if<entry::SystemReminder>() : nullptr;
  if (!reminder) return std::nullopt;
  return ReminderEntryView{reminder->display_name, reminder->body, &reminder->reason};
}

std::optional<std::string> system_reminder_card_summary(const SystemReminderCard& card, const ConversationView& view) {
  const std::optional<ReminderEntryView> entry = system_reminder_card_entry(card, view);
  if (!entry) return std::nullopt;
  return system_reminder_warning(*entry->reason, entry->body);
}

tui_text::CachedBody wrap_warning_text(std::string_view text, const tui_theme::Theme& theme, std::uint16_t width) {
  tk::Text styled;
  styled.lines.push_back(tk::Line{{tk::Span{tui_text::sanitize(text), theme.to_style(ThemeToken::warning)}}, {}, {}});
  return tui_text::CachedBody::from_rows(tui_text::wrap_text(styled, std::max<std::uint16_t>(width, 1)));
}

namespace {

// The body's markdown with plain text in `dim`: the renderer gives plain text the body style,
// so it renders with `dim` as that style; what a span sets itself (bold, code, links) stays.
tui_text::MarkdownOutput dim_markdown(std::string_view body, const tui_theme::Theme& theme,
                                      std::optional<std::size_t> width, bool math) {
  tui_text::MarkdownStyles styles = tui_text::markdown_styles(theme);
  const tk::Style dim = theme.to_style(ThemeToken::dim);
  styles.body = dim;
  tui_text::MarkdownOutput output = tui_text::render_markdown_styled(tui_text::sanitize(body), styles, width, math);
  output.patch_span_styles(dim);
  return output;
}

std::optional<std::string> summary_of(const SystemReminderCard& card, const CardRenderContext& context) {
  return context.view ? system_reminder_card_summary(card, *context.view) : std::nullopt;
}

}  // namespace

CardLifecycle SystemReminderCard::lifecycle(const CardRenderContext&) const { return CardLifecycle::Succeeded; }

void SystemReminderCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (area.width == 0 || area.height == 0 || !context.view) return;
  const tk::Rect line{area.x, area.y, area.width, 1};
  if (const std::optional<std::string> warning = summary_of(*this, context)) {
    if (context.has_cached_lines() && context.cached_line_count > 0) {
      render_cached_lines(context.cached_lines, 1, line, buffer, context, key(), 0);
      return;
    }
    const tui_text::CachedBody rows = wrap_warning_text(*warning, theme_of(context), area.width);
    if (!rows.rows.empty()) render_cached_lines(rows.rows.data(), 1, line, buffer, context, key(), 0);
    return;
  }
  const std::optional<ReminderEntryView> entry = system_reminder_card_entry(*this, *context.view);
  if (!entry) return;
  const tui_theme::Theme& theme = theme_of(context);
  tk::Line head;
  head.spans.push_back(tk::Span{"System reminder ", theme.to_style(ThemeToken::dim)});
  head.spans.push_back(
      tk::Span{fmt::format("`{}`", tui_text::sanitize(entry->display_name)), theme.to_style(ThemeToken::muted)});
  push_expansion_indicator(head, context);
  tk::Paragraph paragraph;
  paragraph.text.lines.push_back(std::move(head));
  paragraph.render(line, buffer);
}

tui_text::CachedBody SystemReminderCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                              const CardRenderContext& context) const {
  if (!context.view) return {};
  if (const std::optional<std::string> warning = summary_of(*this, context)) {
    return wrap_warning_text(*warning, theme, width);
  }
  const std::optional<ReminderEntryView> entry = system_reminder_card_entry(*this, *context.view);
  if (context.expanded == 0 || !entry) return {};
  const std::uint16_t w = std::max<std::uint16_t>(width, 1);
  tui_text::MarkdownOutput output = dim_markdown(entry->body, theme, w, context.math != 0);
  return tui_text::CachedBody::from_markdown(std::move(output), w);
}

std::uint16_t SystemReminderCard::body_height(std::uint16_t width, std::uint8_t wrap_flag,
                                              const CardRenderContext& context) const {
  if (!context.view) return 0;
  const bool warning = summary_of(*this, context).has_value();
  if (!warning && context.expanded == 0) return 0;
  std::uint64_t lines = context.cached_line_count;
  if (!context.has_cached_lines()) {
    count_wrap_computed();
    lines = wrap(width, theme_of(context), wrap_flag, context).rows.size();
  }
  if (warning) lines = lines > 0 ? lines - 1 : 0;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(lines, 0xFFFF));
}

void SystemReminderCard::render_body(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (!context.view) return;
  const tui_theme::Theme& theme = theme_of(context);
  if (summary_of(*this, context)) {
    if (context.has_cached_lines()) {
      render_cached_lines(context.cached_lines, context.cached_line_count, area, buffer, context, key(), 1);
      return;
    }
    count_wrap_computed();
    const tui_text::CachedBody body = wrap(area.width, theme, 0, context);
    render_cached_lines(body.rows.data(), body.rows.size(), area, buffer, context, key(), 1);
    return;
  }
  if (context.expanded == 0) return;
  if (context.has_cached_lines()) {
    render_body_common(context.cached_lines, context.cached_line_count, area, buffer, context, key());
    return;
  }
  const std::optional<ReminderEntryView> entry = system_reminder_card_entry(*this, *context.view);
  if (!entry) return;
  tk::Paragraph paragraph;
  paragraph.text = dim_markdown(entry->body, theme, std::nullopt, context.math != 0).text;
  paragraph.render(area, buffer);
}

}  // namespace ow::cli::tui
