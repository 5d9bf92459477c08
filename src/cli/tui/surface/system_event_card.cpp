#include "cli/tui/surface/system_event_card.hpp"

#include "base/utf8.hpp"
#include "cli/tui/surface/revision.hpp"
#include "cli/tui/surface/truncate.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

// Note kinds to event kinds: a kind numbered up to 13 keeps its number; failures (and
// malformed frames, kind 1) are errors (1); cautions warnings (0); notices and daemon-link notes
// info (2), or info with a body (4) when they hold several lines.
std::uint8_t system_event_kind(NoteKind kind, std::string_view text) noexcept {
  const auto n = static_cast<std::uint8_t>(kind);
  if (n <= 13) return n;
  switch (kind) {
    case NoteKind::failure: return 1;
    case NoteKind::caution: return 0;
    default: return text.find('\n') != std::string_view::npos ? 4 : 2;
  }
}

namespace {

ThemeToken token_of(std::uint8_t event_kind) noexcept {
  switch (event_kind) {
    case 0:
    case 9:
    case 11:
    case 12:
    case 13: return ThemeToken::warning;
    case 1:
    case 3: return ThemeToken::error;
    case 8: return ThemeToken::muted;
    default: return ThemeToken::info;
  }
}

bool splits_body(std::uint8_t k) noexcept { return k == 4 || k == 5 || (k >= 10 && k <= 13); }

}  // namespace

std::optional<SystemEventRecord> system_event_record(const ConversationView& view, std::uint64_t entry_index) {
  const ConversationEntry* e = view.entry(entry_index);
  const auto* event = e ? e->get_if<entry::SystemEvent>() : nullptr;
  if (!event) return std::nullopt;
  const std::string text = tui_text::sanitize(event->text);
  const std::uint8_t k = system_event_kind(event->event_type, event->text);
  SystemEventRecord record;
  record.token = token_of(k);
  record.collapsible = k >= 10 && k <= 13;
  const std::size_t nl = text.find('\n');
  if (splits_body(k) && nl != std::string::npos) {
    record.headline = text.substr(0, nl);
    std::string body = text.substr(nl + 1);
    if (!base::trim_unicode_whitespace(body).empty()) record.body = std::move(body);
  } else {
    record.headline = text;
  }
  return record;
}

void SystemEventCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (area.width == 0 || area.height == 0 || !context.view) return;
  const std::optional<SystemEventRecord> record = system_event_record(*context.view, entry_index_);
  if (!record) return;
  static const tui_theme::Theme fallback{};
  const tui_theme::Theme& theme = context.theme ? *context.theme : fallback;
  tk::Line head;
  // A headline is one row: line feeds of a whole-text headline show as the sanitizer left them.
  head.spans.push_back(tk::Span{truncate_with_ellipsis(record->headline, area.width), theme.to_style(record->token)});
  if (record->collapsible && record->body) push_expansion_indicator(head, context);
  paint_spans_row(buffer, area, head.spans);
}

tui_text::CachedBody SystemEventCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                           const CardRenderContext& context) const {
  if (!context.view || width == 0) return tui_text::CachedBody{};
  const std::optional<SystemEventRecord> record = system_event_record(*context.view, entry_index_);
  if (!record || !record->body || (record->collapsible && context.expanded == 0)) return tui_text::CachedBody{};
  tk::Text styled;
  std::string_view rest = *record->body;
  while (true) {
    const std::size_t nl = rest.find('\n');
    styled.lines.push_back(tk::Line{{tk::Span{std::string(rest.substr(0, nl)), theme.to_style(ThemeToken::muted)}}, {}, {}});
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return tui_text::CachedBody::from_rows(tui_text::wrap_text(styled, width));
}

void SystemEventCard::render_body(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (context.has_cached_lines()) {
    render_body_common(context.cached_lines, context.cached_line_count, area, buffer, context, key());
    return;
  }
  static const tui_theme::Theme fallback{};
  count_wrap_computed();
  const tui_text::CachedBody body = wrap(area.width, context.theme ? *context.theme : fallback, 0, context);
  render_body_common(body.rows.data(), body.rows.size(), area, buffer, context, key());
}

}  // namespace ow::cli::tui
