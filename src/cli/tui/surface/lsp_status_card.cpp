#include "cli/tui/surface/lsp_status_card.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>

#include "base/timestamp.hpp"
#include "cli/tui/surface/revision.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

namespace {

std::string whole_seconds(base::Timestamp t) {
  t.nanos = 0;
  return base::format_rfc3339(t);
}

tk::Span at_root(std::string_view root, const tui_theme::Theme& theme) {
  return tk::Span{fmt::format(" (at {})", tui_text::sanitize(root)), theme.to_style(ThemeToken::body)};
}

std::string clean(std::string_view text) { return tui_text::sanitize(text); }

}  // namespace

std::vector<LspStatusRow> lsp_status_rows(const core::LspStatusResponse& status, const tui_theme::Theme& theme) {
  std::vector<LspStatusRow> rows;
  std::map<std::string_view, std::size_t> running_names;
  for (const core::LspActiveServer& s : status.active) ++running_names[s.server_id];

  for (const core::LspActiveServer& s : status.active) {
    LspStatusRow row;
    row.name = clean(s.server_id);
    row.command = clean(s.command);
    const bool failed = s.failure.has_value() || s.state == core::LspPoolStateKnown::failed;
    if (failed) {
      std::string detail = s.failure ? clean(*s.failure) : std::string("failed");
      if (s.negative_cache_until) detail = fmt::format("{}; retry after {}", detail, whole_seconds(*s.negative_cache_until));
      row.detail = std::move(detail);
      row.status = 1;
    } else {
      row.status = 2;
      if (s.state == core::LspPoolStateKnown::spawning) {
        row.details.push_back(tk::Span{" (spawning)", theme.to_style(ThemeToken::body)});
      } else if (s.state == core::LspPoolStateKnown::retiring) {
        row.details.push_back(tk::Span{" (retiring)", theme.to_style(ThemeToken::body)});
      } else if (!s.state.is_known()) {
        row.details.push_back(
            tk::Span{fmt::format(" ({})", clean(s.state.unknown_text())), theme.to_style(ThemeToken::muted)});
      }
    }
    if (running_names[s.server_id] > 1) row.details.push_back(at_root(s.cwd, theme));
    rows.push_back(std::move(row));
  }
  if (status.active.empty()) rows.push_back(LspStatusRow{"none running", {}, {}, {}, {}, kNoThemeToken, 0});

  for (const core::LspCatalogServer& s : status.installed) {
    LspStatusRow row;
    row.name = clean(s.server_id);
    row.details.push_back(tk::Span{" (idle)", theme.to_style(ThemeToken::muted)});
    if (s.superseded_by) {
      row.details.push_back(
          tk::Span{fmt::format(" (superseded by {})", clean(*s.superseded_by)), theme.to_style(ThemeToken::warning)});
      row.status = 1;
      row.flag = 1;
    } else {
      row.status = 2;
    }
    row.command = clean(s.command);
    if (s.marker_dir) row.directory = clean(*s.marker_dir);
    rows.push_back(std::move(row));
  }
  for (const core::LspCatalogServer& s : status.missing) {
    LspStatusRow row;
    row.name = clean(s.server_id);
    row.status = 0;
    row.command = clean(s.command);
    if (s.marker_dir) row.directory = clean(*s.marker_dir);
    rows.push_back(std::move(row));
  }

  if (!status.failure_history.empty()) {
    rows.push_back(LspStatusRow{"recent failures (daemon lifetime)", {}, {}, {}, {}, kNoThemeToken, 0});
    std::vector<std::pair<const core::LspServerFailureGroupV1*, const core::LspServerFailureEventV1*>> failing;
    for (const core::LspServerFailureGroupV1& group : status.failure_history) {
      if (!group.events.empty()) failing.emplace_back(&group, &group.events.back());
    }
    std::stable_sort(failing.begin(), failing.end(),
                     [](const auto& a, const auto& b) { return a.second->occurred_at < b.second->occurred_at; });
    const std::size_t shown = std::min(failing.size(), kLspFailureRows);
    for (std::size_t i = 0; i < shown; ++i) {
      const auto& [group, event] = failing[failing.size() - 1 - i];
      LspStatusRow row;
      row.name = clean(group->server_id);
      row.details.push_back(at_root(group->root, theme));
      row.status = 1;
      row.detail = fmt::format("last {} in {} at {} ({} retained)", clean(core::as_str(event->kind)),
                               clean(core::as_str(event->phase)), whole_seconds(event->occurred_at),
                               group->events.size());
      rows.push_back(std::move(row));
    }
    if (failing.size() > kLspFailureRows) {
      rows.push_back(LspStatusRow{
          fmt::format("… {} more identity histories omitted (bounded display)", failing.size() - kLspFailureRows),
          {},
          {},
          {},
          {},
          kNoThemeToken,
          0});
    }
  }
  return rows;
}

tk::Text lsp_status_lines(const std::vector<LspStatusRow>& rows, const tui_theme::Theme& theme) {
  const auto width_of = [](const LspStatusRow& row) -> std::size_t {
    if (row.status == kNoThemeToken) return 0;
    std::size_t w = tk::Span{row.name, {}}.width();
    for (const tk::Span& span : row.details) w += span.width();
    return w;
  };
  std::size_t column = 0;
  for (const LspStatusRow& row : rows) column = std::max(column, width_of(row));

  const tk::Style body = theme.to_style(ThemeToken::body);
  tk::Text out;
  for (const LspStatusRow& row : rows) {
    tk::Line line;
    if (row.status == kNoThemeToken) {
      line.spans.push_back(tk::Span{row.name, theme.to_style(ThemeToken::muted)});
      out.lines.push_back(std::move(line));
      continue;
    }
    const char* glyph = row.status == 2 ? "✓" : row.status == 1 ? (row.flag ? "✗" : "!") : "✗";
    line.spans.push_back(tk::Span{glyph, theme.to_style(static_cast<ThemeToken>(row.status))});
    line.spans.push_back(tk::Span{" ", body});
    line.spans.push_back(tk::Span{row.name, body});
    for (const tk::Span& span : row.details) line.spans.push_back(span);
    const std::size_t w = width_of(row);
    if (w < column) line.spans.push_back(tk::Span{std::string(column - w, ' '), body});
    if (row.command) {
      std::string found = fmt::format(" ({}: {}", row.status != 0 ? "found" : "needs", *row.command);
      if (row.directory) found += fmt::format(", for: ./{}", *row.directory);
      found += ")";
      line.spans.push_back(tk::Span{std::move(found), body});
    }
    if (row.detail) line.spans.push_back(tk::Span{fmt::format(" ({})", *row.detail), theme.to_style(ThemeToken::warning)});
    out.lines.push_back(std::move(line));
  }
  return out;
}

namespace {

// The line without its first `n` characters and the white space after them.
tk::Line drop_chars(const tk::Line& line, std::size_t n) {
  tk::Line out{{}, line.style, line.alignment};
  bool leading = true;
  for (const tk::Span& span : line.spans) {
    std::string_view text = span.content;
    std::size_t i = 0;
    while (i < text.size() && n > 0) {
      ++i;
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
      --n;
    }
    text.remove_prefix(i);
    if (leading) {
      const std::size_t first = text.find_first_not_of(' ');
      text.remove_prefix(first == std::string_view::npos ? text.size() : first);
      if (!text.empty()) leading = false;
    }
    if (!text.empty()) out.spans.push_back(tk::Span{std::string(text), span.style});
  }
  return out;
}

}  // namespace

std::vector<tui_text::WrappedRow> wrap_card_with_hanging_indent(const tk::Text& text, std::uint16_t width, std::size_t indent) {
  std::vector<tui_text::WrappedRow> out;
  for (std::size_t i = 0; i < text.lines.size(); ++i) {
    tk::Text one;
    one.lines.push_back(text.lines[i]);
    std::vector<tui_text::WrappedRow> rows = tui_text::wrap_text(one, width);
    if (rows.size() > 1 && width > indent + 1) {
      tk::Text rest;
      rest.lines.push_back(drop_chars(text.lines[i], rows.front().end_char));
      std::vector<tui_text::WrappedRow> more = tui_text::wrap_text_with_indent(rest, width, indent);
      rows.resize(1);
      for (tui_text::WrappedRow& row : more) rows.push_back(std::move(row));
    }
    for (tui_text::WrappedRow& row : rows) {
      row.source_line = i;
      out.push_back(std::move(row));
    }
  }
  return out;
}

void LspStatusCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (area.width == 0 || area.height == 0) return;
  const ThemeToken token = context.focused == 1 ? ThemeToken::focus_ring : ThemeToken::accent;
  tk::Paragraph paragraph;
  paragraph.text.lines.push_back(tk::Line{{tk::Span{"Language servers", theme_of(context).to_style(token)}}, {}, {}});
  paragraph.render({area.x, area.y, area.width, 1}, buffer);
}

void LspStatusCard::render_body(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (context.has_cached_lines()) {
    render_body_common(context.cached_lines, context.cached_line_count, area, buffer, context, key());
    return;
  }
  count_wrap_computed();
  const tui_text::CachedBody body = wrap(area.width, theme_of(context), 0, context);
  render_body_common(body.rows.data(), body.rows.size(), area, buffer, context, key());
}

tui_text::CachedBody LspStatusCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                         const CardRenderContext& context) const {
  if (!context.view || key().tag != CardKeyTag::LspStatusRecord) return {};
  for (const SideRecord& r : context.view->lsp_status_records) {
    if (r.record_id != key().value64 || !r.item) continue;
    const tk::Text lines = lsp_status_lines(lsp_status_rows(r.item->lsp_status, theme), theme);
    return tui_text::CachedBody::from_rows(wrap_card_with_hanging_indent(lines, width < 2 ? 1 : width, 2));
  }
  return {};
}

}  // namespace ow::cli::tui
