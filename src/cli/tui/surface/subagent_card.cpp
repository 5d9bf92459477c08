#include "cli/tui/surface/subagent_card.hpp"

#include <fmt/format.h>

#include "cli/tui/surface/revision.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

namespace {

struct OutcomeLabels {
  std::string_view head;
  ThemeToken token;
  std::string_view body;
};

OutcomeLabels outcome_labels(std::uint8_t outcome) {
  switch (outcome) {
    case 0: return {"succeeded", ThemeToken::success, "success"};
    case 1: return {"failed", ThemeToken::error, "failure"};
    case 2: return {"cancelled", ThemeToken::warning, "cancelled"};
    case 3: return {"salvaged", ThemeToken::warning, "salvaged"};
    default: return {"unknown", ThemeToken::error, "unknown"};
  }
}

const ConversationEntry* entry_at(const CardRenderContext& context, std::uint64_t index) {
  return context.view ? context.view->entry(index) : nullptr;
}

// One line per line of the text, in `dim`.
void push_dim_lines(tk::Text& out, std::string_view text, const tk::Style& dim) {
  std::string_view rest = text;
  while (true) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.lines.push_back(tk::Line{{tk::Span{std::string(line), dim}}, {}, {}});
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

}  // namespace

CardLifecycle SubagentCard::lifecycle(const CardRenderContext&) const { return CardLifecycle::Succeeded; }

void SubagentCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (area.width == 0 || area.height == 0) return;
  const ConversationEntry* e = entry_at(context, entry_index_);
  if (!e) return;
  const tui_theme::Theme& theme = theme_of(context);
  const tk::Style chrome = theme.to_style(ThemeToken::subagent_chrome);
  const tk::Style body = theme.to_style(ThemeToken::body);
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  tk::Line line;
  if (const auto* spawn = e->get_if<entry::SubagentSpawn>()) {
    line.spans = {tk::Span{"⟶ subagent ", chrome}, tk::Span{tui_text::sanitize(spawn->handle), body},
                  tk::Span{fmt::format(" ({}) ", tui_text::sanitize(spawn->model)), muted}, tk::Span{"launched", chrome}};
  } else if (const auto* failover = e->get_if<entry::SubagentFailover>()) {
    line.spans = {tk::Span{"! subagent ", chrome}, tk::Span{tui_text::sanitize(failover->handle), body},
                  tk::Span{fmt::format(" ({}) ", tui_text::sanitize(failover->to_selector)), muted},
                  tk::Span{"failed over", chrome}};
  } else if (const auto* done = e->get_if<entry::SubagentCompletion>()) {
    const OutcomeLabels labels = outcome_labels(done->outcome);
    line.spans = {tk::Span{"⟵ subagent ", chrome}, tk::Span{tui_text::sanitize(done->handle), body}, tk::Span{" ", body},
                  tk::Span{std::string(labels.head), theme.to_style(labels.token)}};
  } else {
    return;
  }
  push_expansion_indicator(line, context);
  render_head_line(area, buffer, context, std::move(line));
}

tk::Text SubagentCard::body_text(const tui_theme::Theme& theme, const CardRenderContext& context) const {
  tk::Text out;
  const ConversationEntry* e = entry_at(context, entry_index_);
  if (!e) return out;
  const tk::Style chrome = theme.to_style(ThemeToken::subagent_chrome);
  const tk::Style body = theme.to_style(ThemeToken::body);
  const tk::Style dim = theme.to_style(ThemeToken::dim);
  const auto label = [&](std::string_view name, std::string_view value) {
    out.lines.push_back(
        tk::Line{{tk::Span{fmt::format("{}: ", name), chrome}, tk::Span{tui_text::sanitize(value), body}}, {}, {}});
  };
  const auto blank = [&] { out.lines.push_back(tk::Line{}); };
  if (const auto* spawn = e->get_if<entry::SubagentSpawn>()) {
    label("handle", spawn->handle);
    label("type", spawn->subagent_type);
    label("model", spawn->model);
    blank();
    const SubagentCardPrompts* prompts = context.view ? context.view->subagent_prompts.get() : nullptr;
    const auto it = prompts ? prompts->find(static_cast<std::size_t>(entry_index_)) : SubagentCardPrompts::const_iterator{};
    if (prompts && it != prompts->end()) {
      out.lines.push_back(tk::Line{{tk::Span{"prompt:", chrome}}, {}, {}});
      if (it->second.empty()) {
        out.lines.push_back(tk::Line{{tk::Span{"(empty prompt)", dim}}, {}, {}});
      } else {
        push_dim_lines(out, tui_text::sanitize(it->second), dim);
      }
    } else {
      out.lines.push_back(
          tk::Line{{tk::Span{"(prompt unavailable: spawn occurred without an in-history tool call)", dim}}, {}, {}});
    }
  } else if (const auto* failover = e->get_if<entry::SubagentFailover>()) {
    label("handle", failover->handle);
    label("group", fmt::format("@mg:{}", failover->group));
    label("failed on", failover->from_selector);
    label("failed over to", failover->to_selector);
  } else if (const auto* done = e->get_if<entry::SubagentCompletion>()) {
    label("handle", done->handle);
    label("outcome", outcome_labels(done->outcome).body);
    blank();
    out.lines.push_back(tk::Line{{tk::Span{"response:", chrome}}, {}, {}});
    if (done->summary.empty()) {
      out.lines.push_back(tk::Line{{tk::Span{"(no summary returned)", dim}}, {}, {}});
    } else {
      push_dim_lines(out, tui_text::sanitize(done->summary), dim);
    }
  }
  return out;
}

tui_text::CachedBody SubagentCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                        const CardRenderContext& context) const {
  if (context.expanded == 0 || width == 0) return {};
  const tk::Text text = body_text(theme, context);
  if (text.lines.empty()) return {};
  return tui_text::CachedBody::from_rows(tui_text::wrap_text(text, width));
}

std::uint16_t SubagentCard::body_height(std::uint16_t width, std::uint8_t wrap_flag, const CardRenderContext& context) const {
  if (context.expanded == 0) return 0;
  return Card::body_height(width, wrap_flag, context);
}

void SubagentCard::render_body(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (context.expanded == 0) return;
  if (context.has_cached_lines()) {
    render_body_common(context.cached_lines, context.cached_line_count, area, buffer, context, key());
    return;
  }
  tk::Paragraph paragraph;
  paragraph.style = context.base_style;
  paragraph.text = body_text(theme_of(context), context);
  paragraph.render(area, buffer);
}

}  // namespace ow::cli::tui
