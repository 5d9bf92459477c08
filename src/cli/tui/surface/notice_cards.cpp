#include "cli/tui/surface/notice_cards.hpp"

#include <fmt/format.h>

#include "cli/tui/surface/instruction_labels.hpp"
#include "cli/tui/surface/revision.hpp"
#include "cli/tui/surface/tool_call_card.hpp"
#include "core/error/provider_error.hpp"
#include "tui_text/markdown/render.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

namespace {

tk::Text text_lines(std::string_view text, const tk::Style& style) {
  tk::Text out;
  std::string_view rest = text;
  while (true) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.lines.push_back(tk::Line{{tk::Span{std::string(line), style}}, {}, {}});
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

void head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context, std::string text, ThemeToken token,
          bool indicator = false) {
  tk::Line line{{tk::Span{tui_text::sanitize(text), theme_of(context).to_style(token)}}, {}, {}};
  if (indicator) push_expansion_indicator(line, context);
  render_head_line(area, buffer, context, std::move(line));
}

bool area_empty(tk::Rect area) { return area.width == 0 || area.height == 0; }

}  // namespace

tui_text::CachedBody barred_body(std::string_view text, std::uint16_t width, const tui_theme::Theme& theme,
                                 ThemeToken bar) {
  return wrap_card_text(text_lines(tui_text::sanitize(text), theme.to_style(ThemeToken::body)), width,
                        theme.to_style(bar));
}

// --- Shared ---------------------------------------------------------------------------------------

const ConversationEntry* NoticeCard::entry_of(const CardRenderContext& context) const {
  return context.view ? context.view->entry(entry_index_) : nullptr;
}

void NoticeCard::render_body(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (context.has_cached_lines()) {
    render_body_common(context.cached_lines, context.cached_line_count, area, buffer, context, key());
    return;
  }
  count_wrap_computed();
  const tui_text::CachedBody body = wrap(area.width, theme_of(context), 0, context);
  render_body_common(body.rows.data(), body.rows.size(), area, buffer, context, key());
}

// --- Context cleared ------------------------------------------------------------------------------

namespace {

struct ClearData {
  const std::optional<std::string>* plan_path = nullptr;
  const std::optional<std::string>* plan_text = nullptr;
};

std::optional<ClearData> clear_data(const ConversationEntry* e) {
  if (!e) return std::nullopt;
  if (const auto* clear = e->get_if<entry::ContextClear>()) return ClearData{&clear->plan_file, &clear->text};
  if (const auto* note = e->runtime_note(); note && note->event_type == NoteKind::context_cleared) return ClearData{};
  return std::nullopt;
}

bool has_plan(const ClearData& data) { return data.plan_text && data.plan_text->has_value(); }

}  // namespace

CardLifecycle ContextClearCard::lifecycle(const CardRenderContext&) const { return CardLifecycle::Succeeded; }

void ContextClearCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (area_empty(area)) return;
  const std::optional<ClearData> data = clear_data(entry_of(context));
  if (!data) return;
  if (has_plan(*data)) {
    head(area, buffer, context, "CONTEXT CLEARED AND PLAN PROVIDED", ThemeToken::error, true);
  } else {
    head(area, buffer, context, "CONTEXT CLEARED BY USER", ThemeToken::error);
  }
}

std::uint16_t ContextClearCard::body_height(std::uint16_t width, std::uint8_t wrap_flag,
                                            const CardRenderContext& context) const {
  if (context.expanded == 0) return 0;
  return Card::body_height(width, wrap_flag, context);
}

void ContextClearCard::render_body(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (context.expanded == 0) return;
  NoticeCard::render_body(area, buffer, context);
}

tui_text::CachedBody ContextClearCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                            const CardRenderContext& context) const {
  if (context.expanded == 0 || width == 0) return {};
  const std::optional<ClearData> data = clear_data(entry_of(context));
  if (!data || !has_plan(*data)) return {};
  tui_text::MarkdownOutput output = tui_text::render_markdown_inner_with_math(
      tui_text::sanitize(**data->plan_text), theme, width, context.math != 0);
  if (data->plan_path && *data->plan_path) {
    tk::Text lines;
    lines.lines.push_back(tk::Line{{tk::Span{"Plan file: ", theme.to_style(ThemeToken::dim)},
                                    tk::Span{tui_text::sanitize(**data->plan_path), theme.to_style(ThemeToken::muted)}},
                                   {},
                                   {}});
    lines.lines.push_back(tk::Line{});
    output.text.lines.insert(output.text.lines.begin(), lines.lines.begin(), lines.lines.end());
    output.marks.insert(output.marks.begin(), 2, {});
  }
  return tui_text::CachedBody::from_markdown(std::move(output), width);
}

// --- Feedback -------------------------------------------------------------------------------------

void FeedbackSentCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (area_empty(area)) return;
  const ConversationEntry* e = entry_of(context);
  if (e && e->get_if<entry::FeedbackDelivery>()) {
    head(area, buffer, context, "Feedback submission needs attention", ThemeToken::warning);
  } else {
    head(area, buffer, context, "Feedback submitted (double-click to copy reference ID)", ThemeToken::accent);
  }
}

tui_text::CachedBody FeedbackSentCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                            const CardRenderContext& context) const {
  const ConversationEntry* e = entry_of(context);
  if (!e) return {};
  if (const auto* sent = e->get_if<entry::FeedbackSent>()) {
    return barred_body(fmt::format("Reference ID: {}", sent->feedback_id), width, theme, ThemeToken::tool_detail_bar);
  }
  const auto* delivery = e->get_if<entry::FeedbackDelivery>();
  if (!delivery) return {};
  using O = entry::FeedbackDelivery::Outcome;
  std::string text;
  switch (delivery->outcome) {
    case O::submitted: text = "Feedback submission completed."; break;
    case O::not_sent: text = fmt::format("Feedback was not sent: {}. You can edit and try again.", delivery->text); break;
    case O::unconfirmed:
      text = fmt::format("Feedback delivery is unconfirmed (reference ID: {}). The event may or may not arrive.",
                         delivery->reference ? delivery->reference->to_string() : delivery->feedback_id);
      break;
  }
  return barred_body(text, width, theme, ThemeToken::warning);
}

// --- Provider notice ------------------------------------------------------------------------------

void ProviderNoticeCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (area_empty(area)) return;
  const ConversationEntry* e = entry_of(context);
  const auto* notice = e ? e->get_if<entry::ProviderNotice>() : nullptr;
  if (!notice) return;
  head(area, buffer, context,
       notice->cached_models_available ? fmt::format("{} refresh failed; cached models available", notice->provider)
                                       : fmt::format("{} unavailable", notice->provider),
       ThemeToken::warning);
}

tui_text::CachedBody ProviderNoticeCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                              const CardRenderContext& context) const {
  const ConversationEntry* e = entry_of(context);
  const auto* notice = e ? e->get_if<entry::ProviderNotice>() : nullptr;
  if (!notice) return {};
  const std::optional<std::string_view> remedy = core::copilot_remedy(notice->code);
  const std::string text = remedy ? fmt::format("{}\nRemedy: {}", notice->message, *remedy) : notice->message;
  return barred_body(text, width, theme, ThemeToken::tool_detail_bar);
}

// --- Skipped files ---------------------------------------------------------------------------------

void SymlinkWarningCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (area_empty(area)) return;
  const ConversationEntry* e = entry_of(context);
  const auto* warning = e ? e->get_if<entry::SymlinkWarning>() : nullptr;
  if (!warning) return;
  head(area, buffer, context, fmt::format("Symlink skipped: {}", warning->description), ThemeToken::warning);
}

tui_text::CachedBody SymlinkWarningCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                              const CardRenderContext& context) const {
  const ConversationEntry* e = entry_of(context);
  const auto* warning = e ? e->get_if<entry::SymlinkWarning>() : nullptr;
  if (!warning) return {};
  return barred_body(fmt::format("{}\nSet daemon.follow_symlinks_for_configs to follow symlinks.", warning->path), width,
                     theme, ThemeToken::tool_detail_bar);
}

void SkillLoadWarningCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (area_empty(area)) return;
  const ConversationEntry* e = entry_of(context);
  const auto* warning = e ? e->get_if<entry::SkillLoadWarning>() : nullptr;
  if (!warning) return;
  head(area, buffer, context, fmt::format("Skill skipped: {}", warning->description), ThemeToken::warning);
}

tui_text::CachedBody SkillLoadWarningCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                                const CardRenderContext& context) const {
  const ConversationEntry* e = entry_of(context);
  const auto* warning = e ? e->get_if<entry::SkillLoadWarning>() : nullptr;
  if (!warning) return {};
  return barred_body(fmt::format("{}\nFix this skill and /daemon-reload", warning->path), width, theme,
                     ThemeToken::tool_detail_bar);
}

void ConfigPrecedenceWarningCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (area_empty(area)) return;
  const ConversationEntry* e = entry_of(context);
  if (!e || !e->get_if<entry::ConfigPrecedenceWarning>()) return;
  head(area, buffer, context, "Config precedence warning", ThemeToken::warning);
}

tui_text::CachedBody ConfigPrecedenceWarningCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                                       const CardRenderContext& context) const {
  const ConversationEntry* e = entry_of(context);
  const auto* warning = e ? e->get_if<entry::ConfigPrecedenceWarning>() : nullptr;
  if (!warning) return {};
  return barred_body(fmt::format("{}\nAuthored model groups take precedence over legacy `defaults.<tier>` entries ({}). "
                                 "Fix the conflict in config; /daemon-reload re-reads it.",
                                 warning->path, warning->message),
                     width, theme, ThemeToken::tool_detail_bar);
}

// --- Instruction files ------------------------------------------------------------------------------

CardLifecycle AgentInstructionsCard::lifecycle(const CardRenderContext&) const { return CardLifecycle::Succeeded; }

void AgentInstructionsCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  const ConversationEntry* e = entry_of(context);
  if (!e || !e->get_if<entry::AgentInstructions>()) return;
  head(area, buffer, context, "Discovered instruction files", ThemeToken::body);
}

tui_text::CachedBody AgentInstructionsCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                                 const CardRenderContext& context) const {
  const ConversationEntry* e = entry_of(context);
  const auto* instructions = e ? e->get_if<entry::AgentInstructions>() : nullptr;
  if (!instructions || width == 0) return {};
  tk::Text lines;
  for (const std::string& path : instructions->paths) {
    lines.lines.push_back(tk::Line{{tk::Span{"  └ ", theme.to_style(ThemeToken::muted)},
                                    tk::Span{instruction_file_label(context, path), theme.to_style(ThemeToken::body)}},
                                   {},
                                   {}});
  }
  return tui_text::CachedBody::from_rows(tui_text::wrap_text(lines, width));
}

}  // namespace ow::cli::tui
