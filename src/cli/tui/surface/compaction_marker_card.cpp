#include "cli/tui/surface/compaction_marker_card.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/text_space.hpp"
#include "cli/tui/surface/duration_text.hpp"
#include "cli/tui/surface/revision.hpp"
#include "cli/tui/surface/truncate.hpp"
#include "core/state/todo_status.hpp"
#include "tui_kit/unicode/width.hpp"
#include "tui_text/markdown/render.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;
using Clock = std::chrono::steady_clock;

namespace {

const entry::CompactionMarker* marker_at(const ConversationView& view, std::uint64_t index) {
  const ConversationEntry* e = view.entry(index);
  return e ? e->get_if<entry::CompactionMarker>() : nullptr;
}

bool counts_as_card(const ConversationEntry& e) {
  switch (e.kind()) {
    case EntryKind::UserPrompt:
    case EntryKind::AssistantMessage:
    case EntryKind::AssistantError:
    case EntryKind::ToolCall:
    case EntryKind::SystemEvent:
    case EntryKind::ContextClear:
    case EntryKind::AgentInstructions:
    case EntryKind::CompactionMarker: return true;
    default: return false;
  }
}

std::string phrase(std::string_view word, std::uint64_t n) {
  return fmt::format("{} {} {}", word, n, n == 1 ? "card" : "cards");
}

std::string elapsed_text(Clock::duration d) {
  const auto nanos = static_cast<std::uint64_t>(std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), 0));
  return format_duration_seconds(nanos / 1'000'000'000, static_cast<std::uint32_t>(nanos % 1'000'000'000));
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

constexpr std::string_view kRetryHint = "retry with /compact";

bool has_continuation(const entry::CompactionMarker& m) { return m.continuation_prompt && !blank(*m.continuation_prompt); }

std::string todo_part(const std::vector<core::TodoSnapshot>& todos) {
  const core::FilteredTodos filtered = core::filter_todos_for_reattachment(todos);
  std::vector<std::string> pieces;
  for (const core::TodoStatus status :
       {core::TodoStatus::pending, core::TodoStatus::in_progress, core::TodoStatus::done, core::TodoStatus::blocked}) {
    const auto n = std::count_if(filtered.shown.begin(), filtered.shown.end(),
                                 [&](const core::TodoSnapshot& t) { return t.status == status; });
    if (n > 0) pieces.push_back(fmt::format("{} {}", n, core::display_label(status)));
  }
  const std::string hidden = filtered.omitted > 0 ? fmt::format(" (+{} done hidden)", filtered.omitted) : std::string();
  if (pieces.empty()) return fmt::format("Todos: {}{}", filtered.shown.size(), hidden);
  return fmt::format("Todos: {} ({}){}", filtered.shown.size(), fmt::join(pieces, ", "), hidden);
}

std::string size_text(std::uint64_t n) { return n == 1 ? std::string("1 byte") : fmt::format("{} bytes", n); }

}  // namespace

std::string group_digits(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string escape_markdown(std::string_view text) {
  static constexpr std::string_view kSpecial = "!#()*+-.<>[\\]_`{|}";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string markdown_code_span(std::string_view text) {
  std::size_t longest = 0, run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(longest + 1, '`');
  const bool pad = text.starts_with('`') || text.ends_with('`');
  return pad ? fmt::format("{} {} {}", fence, text, fence) : fmt::format("{}{}{}", fence, text, fence);
}

std::uint64_t summarized_card_count(const ConversationView& view, std::uint64_t entry_index) {
  if (!marker_at(view, entry_index)) return 0;
  std::uint64_t first = 0;
  for (std::uint64_t i = entry_index; i-- > 0;) {
    const entry::CompactionMarker* earlier = marker_at(view, i);
    if (!earlier) continue;
    const std::uint8_t state = compaction_state_byte(*earlier);
    if (state == 1 || state == 2) {
      first = i + 1;
      break;
    }
  }
  std::uint64_t n = 0;
  for (std::uint64_t i = first; i < entry_index; ++i) n += counts_as_card(view.entries[static_cast<std::size_t>(i)]) ? 1 : 0;
  return n;
}

std::string compaction_digest(const ConversationView& view, std::uint64_t entry_index, std::uint16_t head_width,
                              Clock::time_point now) {
  const std::size_t budget = head_width > 4 ? head_width - 4u : 0u;
  const entry::CompactionMarker* m = marker_at(view, entry_index);
  const std::uint64_t n = summarized_card_count(view, entry_index);
  std::string main;
  std::vector<std::string> parts;
  bool native = false;
  if (!m) {
    main = phrase("Summarized", 0);
  } else {
    const std::uint8_t state = compaction_state_byte(*m);
    const Clock::duration run = !m->started_at ? Clock::duration{}
                                : state == 0   ? now - *m->started_at
                                               : m->ended_at.value_or(*m->started_at) - *m->started_at;
    switch (state) {
      case 0: main = fmt::format("{} for {}", phrase("Summarizing", n), elapsed_text(run)); break;
      case 1: main = fmt::format("{} in {}", phrase("Summarized", n), elapsed_text(run)); break;
      case 3: main = fmt::format("Cancelled after {} | {}", elapsed_text(run), phrase("summarized", n)); break;
      case 4: main = fmt::format("Failed after {} | {}", elapsed_text(run), phrase("summarized", n)); break;
      default: main = phrase("Summarized", n); break;
    }
    if (m->text.starts_with("[native fallback]")) {
      main = fmt::format("[native fallback] {}", main);
    } else {
      native = m->text.starts_with("provider-native compaction");
    }
    if (state == 4 && !blank(m->detail)) {
      // Nothing was carried over: what to do and why stand in for the carried counts, the
      // reason cut at the width (the expanded report has it whole).
      const std::string text = fmt::format("{} | {} | {}", main, kRetryHint, tui_text::sanitize(base::trim_ascii(m->detail, base::kLineSpace)));
      return truncate_with_ellipsis(text, budget);
    }
    if (has_continuation(*m)) {
      parts.push_back(fmt::format("Continuation prompt size: {} bytes", group_digits(m->continuation_prompt->size())));
    } else {
      const entry::CompactionReattachment& r = m->reattachment;
      parts.push_back(todo_part(r.todos));
      parts.push_back(fmt::format("Files: {}", r.files.size() + r.images.size()));
      parts.push_back(fmt::format("Paths: {}", r.referenced_paths.size()));
      parts.push_back(fmt::format("AGENTS.md: {}", r.agents_md.size()));
      parts.push_back(fmt::format("Other AGENTS.md: {}", r.other_agents_md.size()));
    }
  }
  const auto joined = [&] {
    return parts.empty() ? main : fmt::format("{} | {}", main, fmt::join(parts, " | "));
  };
  std::string text = joined();
  while (tk::str_width(text) > budget && !parts.empty()) {
    parts.pop_back();
    text = joined();
  }
  text = truncate_to_width(text, budget);
  if (native) {
    constexpr std::string_view kNative = " (native)";
    if (tk::str_width(text) + 9 <= budget) {
      text += kNative;
    } else if (budget >= 9) {
      text = truncate_with_ellipsis(text, budget - 9) + std::string(kNative);
    } else {
      text = truncate_to_width(kNative, budget);
    }
  }
  return text;
}

std::string compaction_report_markdown(const entry::CompactionMarker& m) {
  const auto clean = [](std::string_view s) { return tui_text::sanitize(s); };
  const auto path = [&](std::string_view p) { return markdown_code_span(clean(p)); };
  std::string doc = "## Summary\n\n";
  doc += blank(m.text) ? std::string("_No summary was captured._\n\n") : fmt::format("{}\n\n", clean(base::trim_ascii(m.text, base::kLineSpace)));
  if (m.outcome && !blank(*m.outcome)) doc += fmt::format("## Outcome\n\n{}\n\n", clean(base::trim_ascii(*m.outcome, base::kLineSpace)));
  if (compaction_state_byte(m) == 4 && !blank(m.detail)) {
    doc += fmt::format("## Failure\n\n{}\n\nThe conversation is as it was before the compaction; run `/compact` to "
                       "try again.\n\n",
                       markdown_code_span(clean(base::trim_ascii(m.detail, base::kLineSpace))));
  }
  const entry::CompactionReattachment& r = m.reattachment;
  doc += "## Todos\n\n";
  if (r.todos.empty()) {
    doc += "_None._\n\n";
  } else {
    const core::FilteredTodos filtered = core::filter_todos_for_reattachment(r.todos);
    for (const core::TodoSnapshot& t : filtered.shown) {
      doc += fmt::format("- **#{}** [{}] {}\n", t.id, core::display_label(t.status), escape_markdown(clean(t.title)));
      if (!blank(t.description)) doc += fmt::format("  - Description: {}\n", escape_markdown(clean(t.description)));
      if (!t.dependencies.empty()) doc += fmt::format("  - Depends on: {}\n", fmt::join(t.dependencies, ", "));
    }
    if (filtered.omitted > 0) {
      doc += fmt::format("- _{} completed task(s) omitted — use todo tools to retrieve._\n", filtered.omitted);
    }
    doc += "\n";
  }
  doc += "## Included Files\n\n";
  if (r.files.empty() && r.images.empty()) {
    doc += "_None._\n\n";
  } else {
    for (const auto& f : r.files) doc += fmt::format("- {} ({})\n", path(f.path), size_text(f.size));
    for (const auto& i : r.images) {
      doc += fmt::format("- {} (image {}, {})\n", path(i.path), escape_markdown(clean(i.media_type)), size_text(i.size));
    }
    doc += "\n";
  }
  doc += "## Referenced Paths\n\n";
  if (r.referenced_paths.empty()) {
    doc += "_None._\n\n";
  } else {
    for (const auto& p : r.referenced_paths) doc += fmt::format("- {}\n", path(p));
    doc += "\n";
  }
  doc += "## AGENTS.md\n\n";
  if (!r.agents_md.empty()) {
    for (const auto& a : r.agents_md) doc += fmt::format("- {} ({})\n", path(a.path), size_text(a.size));
    if (!r.other_agents_md.empty()) {
      doc += "\n## Other AGENTS.md Files\n\n";
      for (const auto& p : r.other_agents_md) doc += fmt::format("- {}\n", path(p));
    }
  } else if (!r.other_agents_md.empty()) {
    for (const auto& p : r.other_agents_md) doc += fmt::format("- {}\n", path(p));
  } else {
    doc += "_None._\n";
  }
  return doc;
}

CardLifecycle CompactionMarkerCard::lifecycle(const CardRenderContext& context) const {
  const entry::CompactionMarker* m = context.view ? marker_at(*context.view, entry_index_) : nullptr;
  if (!m) return CardLifecycle::Static;
  switch (compaction_state_byte(*m)) {
    case 0: return CardLifecycle::InProgress;
    case 3: return CardLifecycle::Cancelled;
    case 4: return CardLifecycle::Failed;
    default: return CardLifecycle::Succeeded;
  }
}

void CompactionMarkerCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (area.width == 0 || area.height == 0 || !context.view) return;
  const entry::CompactionMarker* m = marker_at(*context.view, entry_index_);
  ThemeToken token = ThemeToken::muted;
  if (m && compaction_state_byte(*m) == 3) token = ThemeToken::warning;
  if (m && compaction_state_byte(*m) == 4) token = ThemeToken::error;
  const Clock::time_point now = context.view->now.value_or(Clock::now());
  const tk::Style style = theme_of(context).to_style(token);
  tk::Line line{{tk::Span{"⧉ " + compaction_digest(*context.view, entry_index_, area.width, now), style}}, {}, {}};
  push_expansion_indicator(line, context);
  render_head_line(area, buffer, context, std::move(line));
}

tui_text::CachedBody CompactionMarkerCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                                const CardRenderContext& context) const {
  if (context.expanded == 0 || width == 0 || !context.view) return {};
  const entry::CompactionMarker* m = marker_at(*context.view, entry_index_);
  if (!m) return {};
  if (has_continuation(*m)) {
    tk::Text text;
    const tk::Style body = theme.to_style(ThemeToken::body);
    std::string_view rest = *m->continuation_prompt;
    const std::string clean = tui_text::sanitize(rest);
    rest = clean;
    while (true) {
      const std::size_t nl = rest.find('\n');
      text.lines.push_back(tk::Line{{tk::Span{std::string(rest.substr(0, nl)), body}}, {}, {}});
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return tui_text::CachedBody::from_rows(tui_text::wrap_text(text, width));
  }
  return tui_text::CachedBody::from_markdown(
      tui_text::render_markdown_inner_with_math(compaction_report_markdown(*m), theme, width, context.math != 0), width);
}

void CompactionMarkerCard::render_body(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (context.expanded == 0) return;
  if (context.has_cached_lines()) {
    render_body_common(context.cached_lines, context.cached_line_count, area, buffer, context, key());
    return;
  }
  count_wrap_computed();
  const tui_text::CachedBody body = wrap(area.width, theme_of(context), 0, context);
  render_body_common(body.rows.data(), body.rows.size(), area, buffer, context, key());
}

}  // namespace ow::cli::tui
