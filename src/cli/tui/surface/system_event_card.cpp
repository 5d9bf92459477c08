#include "cli/tui/surface/system_event_card.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/tui/surface/revision.hpp"
#include "cli/tui/surface/tool_call_summary.hpp"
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

constexpr std::size_t kClassifierExplanationChars = 200;

std::string_view classifier_decision_label(std::uint8_t decision) noexcept {
  static constexpr std::string_view labels[] = {"allow", "unsure", "deny"};
  return labels[decision < 3 ? decision : 1];
}

std::string_view classifier_risk_label(std::uint8_t risk) noexcept {
  static constexpr std::string_view labels[] = {"low", "medium", "high", "critical", "n/a"};
  return labels[risk < 5 ? risk : 4];
}

std::string_view classifier_permissiveness_label(std::uint8_t permissiveness) noexcept {
  static constexpr std::string_view labels[] = {"unknown", "low", "medium", "high", "n/a"};
  return labels[permissiveness < 5 ? permissiveness : 4];
}

std::string classifier_explanation_line(const std::optional<std::string>& explanation) {
  const std::string sanitized = explanation ? tui_text::sanitize(*explanation) : std::string();
  const std::string clean(base::trim_unicode_whitespace(sanitized));
  if (clean.empty()) return "explanation: (none)";
  bool cut = false;
  const std::string_view kept = first_chars(clean, kClassifierExplanationChars, &cut);
  if (!cut) return "explanation: " + clean;
  const std::size_t total = static_cast<std::size_t>(std::count_if(
      clean.begin(), clean.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
  return fmt::format("explanation: {}{} (+{} chars)", kept, "…", total - kClassifierExplanationChars);
}

SystemEventRecord classification_record(const entry::PermissionClassification& c, bool collapse_details) {
  const std::string_view decision = classifier_decision_label(c.decision);
  SystemEventRecord record;
  record.headline = fmt::format("Autonomous permission classified {} -> {}.", tui_text::sanitize(c.subject), decision);
  std::string body = fmt::format("outcome: {}\nrisk: {}  permissiveness: {}\n{}", decision, classifier_risk_label(c.risk),
                                 classifier_permissiveness_label(c.permissiveness),
                                 classifier_explanation_line(c.explanation));
  if (c.subagent) body += "\nsubagent: " + tui_text::sanitize(*c.subagent);
  record.body = std::move(body);
  record.token = c.decision == 0 ? ThemeToken::info : c.decision == 2 ? ThemeToken::error : ThemeToken::warning;
  record.collapsible = collapse_details;
  return record;
}

}  // namespace

std::optional<SystemEventRecord> system_event_record(const ConversationView& view, std::uint64_t entry_index) {
  const ConversationEntry* e = view.entry(entry_index);
  if (!e) return std::nullopt;
  if (const auto* c = e->get_if<entry::PermissionClassification>()) {
    return classification_record(*c, view.collapse_classifier_details);
  }
  if (const auto* exported = e->get_if<entry::SessionExported>()) {
    SystemEventRecord record;
    record.headline = "Session exported (double-click to copy)";
    record.body = tui_text::sanitize(exported->path);
    record.token = ThemeToken::info;
    return record;
  }
  const auto* event = e->get_if<entry::SystemEvent>();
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
