#include "cli/tui/surface/side_note_cards.hpp"

#include <fmt/format.h>

#include "cli/tui/surface/revision.hpp"
#include "cli/tui/surface/tool_call_card.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/markdown/render.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

const ConversationEntry* EntryBodyCard::entry_of(const CardRenderContext& context) const {
  return context.view ? context.view->entry(entry_index_) : nullptr;
}

void EntryBodyCard::render_body(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (context.has_cached_lines()) {
    render_body_common(context.cached_lines, context.cached_line_count, area, buffer, context, key());
    return;
  }
  count_wrap_computed();
  const tui_text::CachedBody body = wrap(area.width, theme_of(context), 0, context);
  render_body_common(body.rows.data(), body.rows.size(), area, buffer, context, key());
}

namespace {

void paint_head(tk::Rect area, tk::Buffer& buffer, tk::Span span) {
  if (area.width == 0 || area.height == 0) return;
  tk::Paragraph paragraph;
  paragraph.text.lines.push_back(tk::Line{{std::move(span)}, {}, {}});
  paragraph.render({area.x, area.y, area.width, 1}, buffer);
}

// One span per sentence, behind the bar at W - 2.
tui_text::CachedBody barred_sentences(std::initializer_list<std::string> sentences, const tk::Style& style,
                                      std::uint16_t width, const tui_theme::Theme& theme) {
  tk::Text text;
  for (const std::string& sentence : sentences) {
    if (!sentence.empty()) text.lines.push_back(tk::Line{{tk::Span{tui_text::sanitize(sentence), style}}, {}, {}});
  }
  return wrap_card_text(text, width, theme.to_style(ThemeToken::tool_detail_bar));
}

std::string subagent_sentence(const std::optional<std::string>& handle) {
  return handle ? "subagent: " + *handle : std::string();
}

bool is_failed(const entry::CacheWarmResult& result) { return result.outcome == "failed"; }

}  // namespace

std::optional<entry::CacheWarmResult> cache_warm_card_entry(const CacheWarmResultCard& card, const ConversationView& view) {
  const ConversationEntry* e = view.entry(card.entry_index());
  const auto* result = e ? e->get_if<entry::CacheWarmResult>() : nullptr;
  if (!result) return std::nullopt;
  return *result;
}

std::string cache_warm_sentence(const entry::CacheWarmResult& r) {
  if (r.outcome == "completed") {
    if (!r.cached_tokens) return fmt::format("Cache refresh completed · {} · cache usage unavailable", r.model);
    if (*r.cached_tokens == 0) return fmt::format("Cache refresh completed · {} · no cache hit reported", r.model);
    return fmt::format("Cache refresh · {} · {} cached input tokens", r.model, *r.cached_tokens);
  }
  if (r.outcome == "failed") {
    return fmt::format("Cache refresh failed · {} · {}", r.model, r.error_category.value_or("unknown error category"));
  }
  return fmt::format("Cache refresh · {} · outcome not recognized", r.model);
}

std::string cache_warm_paused_sentence(const entry::CacheWarmPaused& p) {
  std::string_view why = "reason not recognized";
  if (p.reason == "refresh_limit_reached") {
    return fmt::format("Cache warming paused · {} · {} refreshes without activity", p.model, p.refreshes_completed);
  }
  if (p.reason == "cache_miss") why = "cache miss";
  if (p.reason == "consecutive_warm_failures") why = "repeated warm failures";
  if (p.reason == "permanent_warm_error") why = "warm error retrying cannot fix";
  return fmt::format("Cache warming paused · {} · {}", p.model, why);
}

void CacheWarmResultCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  const ConversationEntry* e = entry_of(context);
  const auto* result = e ? e->get_if<entry::CacheWarmResult>() : nullptr;
  if (!result) return;
  const tui_theme::Theme& theme = theme_of(context);
  paint_head(area, buffer,
             is_failed(*result) ? tk::Span{"Prompt cache refresh failed", theme.to_style(ThemeToken::warning)}
                                : tk::Span{"Prompt cache refresh", theme.to_style(ThemeToken::accent)});
}

tui_text::CachedBody CacheWarmResultCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                               const CardRenderContext& context) const {
  const ConversationEntry* e = entry_of(context);
  const auto* result = e ? e->get_if<entry::CacheWarmResult>() : nullptr;
  if (!result) return {};
  const tk::Style style = theme.to_style(is_failed(*result) ? ThemeToken::warning : ThemeToken::body);
  return barred_sentences({cache_warm_sentence(*result), subagent_sentence(result->source_subagent_handle)}, style,
                          width, theme);
}

void CacheWarmPausedCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  paint_head(area, buffer, tk::Span{"Cache warming paused", theme_of(context).to_style(ThemeToken::warning)});
}

tui_text::CachedBody CacheWarmPausedCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                               const CardRenderContext& context) const {
  const ConversationEntry* e = entry_of(context);
  const auto* paused = e ? e->get_if<entry::CacheWarmPaused>() : nullptr;
  if (!paused) return {};
  return barred_sentences({cache_warm_paused_sentence(*paused), subagent_sentence(paused->source_subagent_handle)},
                          theme.to_style(ThemeToken::warning), width, theme);
}

PluginCardEntry plugin_card_entry(const PluginCardCard& card, const ConversationView& view) {
  const ConversationEntry* e = view.entry(card.entry_index());
  const auto* plugin = e ? e->get_if<entry::PluginCard>() : nullptr;
  if (!plugin) return {};
  return PluginCardEntry{plugin->plugin, plugin->markdown, plugin->id, static_cast<std::uint8_t>(plugin->durable ? 1 : 0)};
}

void PluginCardCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (!context.view) return;
  const PluginCardEntry entry = plugin_card_entry(*this, *context.view);
  if (entry.durable == 2) return;
  paint_head(area, buffer,
             tk::Span{tui_text::sanitize(entry.plugin), theme_of(context).to_style(ThemeToken::plugin_accent)});
}

tui_text::CachedBody PluginCardCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                          const CardRenderContext& context) const {
  if (!context.view) return {};
  const PluginCardEntry entry = plugin_card_entry(*this, *context.view);
  if (entry.durable == 2) return {};
  const tk::Style bar = theme.to_style(ThemeToken::tool_detail_bar);
  if (entry.markdown.empty()) {
    tui_text::WrappedRow row;
    row.spans = {tk::Span{"┃", bar}, tk::Span{" ", {}}, tk::Span{"(empty)", theme.to_style(ThemeToken::body)}};
    row.aux = 2;
    return tui_text::CachedBody::from_rows({std::move(row)});
  }
  const std::uint16_t inner = width > 2 ? static_cast<std::uint16_t>(width - 2) : 1;
  tui_text::MarkdownOutput output =
      tui_text::render_markdown_inner_with_math(tui_text::sanitize(entry.markdown), theme, inner, context.math != 0);
  return wrap_markdown_with_detail_bar(std::move(output), width, bar);
}

}  // namespace ow::cli::tui
