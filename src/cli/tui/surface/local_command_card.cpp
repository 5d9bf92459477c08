#include "cli/tui/surface/local_command_card.hpp"

#include <fmt/format.h>

#include "cli/tui/surface/revision.hpp"
#include "cli/tui/surface/tool_call_card.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

namespace {

const entry::LocalCommand* command_of(const CardRenderContext& context, std::uint64_t index) {
  const ConversationEntry* e = context.view ? context.view->entry(index) : nullptr;
  return e ? e->get_if<entry::LocalCommand>() : nullptr;
}

// Rows of several wraps in one body: the source lines keep counting up across the pieces.
void append_rows(std::vector<tui_text::WrappedRow>& out, tui_text::CachedBody piece) {
  const std::size_t base = out.empty() ? 0 : out.back().source_line + 1;
  for (tui_text::WrappedRow& row : piece.rows) {
    row.source_line += base;
    out.push_back(std::move(row));
  }
}

void append_separator(std::vector<tui_text::WrappedRow>& out) {
  tui_text::WrappedRow row;
  row.source_line = out.empty() ? 0 : out.back().source_line + 1;
  out.push_back(std::move(row));
}

// A label line, then each line of the text wrapped on its own, all behind the bar.
tk::Text labelled_block(std::string_view label, std::string_view text, const tui_theme::Theme& theme) {
  tk::Text block;
  block.lines.push_back(tk::Line{{tk::Span{std::string(label), theme.to_style(ThemeToken::muted)}}, {}, {}});
  const tk::Style body = theme.to_style(ThemeToken::body);
  std::string clean = tui_text::sanitize(text);
  if (clean.ends_with('\n')) clean.pop_back();
  std::string_view rest = clean;
  while (true) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    block.lines.push_back(tk::Line{{tk::Span{std::string(line), body}}, {}, {}});
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return block;
}

tk::Text one_line(std::string text, const tk::Style& style) {
  tk::Text t;
  t.lines.push_back(tk::Line{{tk::Span{std::move(text), style}}, {}, {}});
  return t;
}

}  // namespace

void LocalCommandCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (area.width == 0 || area.height == 0) return;
  const entry::LocalCommand* command = command_of(context, entry_index_);
  if (!command) return;
  const tui_theme::Theme& theme = theme_of(context);
  // The head is one row: a command of several lines reads as one.
  std::string text = tui_text::sanitize(command->command);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const tk::Span spans[] = {
      tk::Span{command->shared ? "!! " : "! ", theme.to_style(command->shared ? ThemeToken::error : ThemeToken::warning)},
      tk::Span{std::move(text), theme.to_style(ThemeToken::body)},
  };
  paint_spans_row(buffer, area, spans);
}

tui_text::CachedBody LocalCommandCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                            const CardRenderContext& context) const {
  const entry::LocalCommand* command = command_of(context, entry_index_);
  if (!command || width == 0) return tui_text::CachedBody{};
  const tk::Style bar = theme.to_style(ThemeToken::tool_detail_bar);
  std::vector<tui_text::WrappedRow> rows;
  append_rows(rows, wrap_card_text(labelled_block("Command:", command->command, theme), width, bar));
  for (const auto& [label, stream] : {std::pair{"stdout:", &command->stdout_text}, std::pair{"stderr:", &command->stderr_text}}) {
    if (stream->empty()) continue;
    append_separator(rows);
    append_rows(rows, wrap_card_text(labelled_block(label, *stream, theme), width, bar));
  }
  std::string exit_line = "Exit status: killed by signal";
  if (command->exit_code) {
    exit_line = *command->exit_code == 0 ? std::string("Exit status: 0 (success)")
                                         : fmt::format("Exit status: {}", *command->exit_code);
  }
  append_separator(rows);
  append_rows(rows, wrap_card_text(one_line(std::move(exit_line), theme.to_style(ThemeToken::body)), width, bar));
  append_separator(rows);
  append_rows(rows, wrap_card_text(one_line(command->shared ? "Agent can see this output" : "Agent cannot see this output",
                                            theme.to_style(ThemeToken::muted_emphasis)),
                                   width, bar));
  return tui_text::CachedBody::from_rows(std::move(rows));
}

void LocalCommandCard::render_body(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (context.has_cached_lines()) {
    render_body_common(context.cached_lines, context.cached_line_count, area, buffer, context, key());
    return;
  }
  count_wrap_computed();
  const tui_text::CachedBody body = wrap(area.width, theme_of(context), 0, context);
  render_body_common(body.rows.data(), body.rows.size(), area, buffer, context, key());
}

}  // namespace ow::cli::tui
