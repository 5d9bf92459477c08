#include "cli/tui/surface/user_prompt_card.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "cli/tui/state/prompt_projection.hpp"
#include "cli/tui/surface/revision.hpp"
#include "tui_text/markdown/preprocess.hpp"
#include "tui_text/markdown/render.hpp"
#include "tui_text/math_unicode/math_unicode.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

std::optional<std::string_view> user_prompt_card_text(const UserPromptCard& card, const ConversationView& view) {
  const ConversationEntry* e = view.entry(card.entry_index());
  const auto* prompt = e ? e->get_if<entry::UserPrompt>() : nullptr;
  if (!prompt) return std::nullopt;
  return std::string_view(prompt->text);
}

std::span<const entry::PromptReference> user_prompt_references(const UserPromptCard& card, const ConversationView& view) {
  const ConversationEntry* e = view.entry(card.entry_index());
  const auto* prompt = e ? e->get_if<entry::UserPrompt>() : nullptr;
  if (!prompt) return {};
  return prompt->references;
}

std::string prompt_reference_line_text(std::span<const entry::PromptReference> references) {
  std::string out;
  for (const entry::PromptReference& r : references) {
    if (!out.empty()) out += " · ";
    out += r.label;
    out += ' ';
    out += r.name;
  }
  return out;
}

std::span<const PromptAttachment> user_prompt_attachments(const UserPromptCard& card, const ConversationView& view) {
  const std::optional<core::PromptId> id = view.entry_prompt_id(card.entry_index());
  if (!id || !view.prompt_attachments) return {};
  const auto it = view.prompt_attachments->find(*id);
  if (it == view.prompt_attachments->end()) return {};
  return it->second;
}

void attachment_chip_line(tui_text::MarkdownOutput& output, std::string_view text,
                          std::span<const PromptAttachment> attachments, const tui_theme::Theme& theme) {
  tk::Line line;
  for (const PromptAttachment& a : attachments) {
    if (a.kind != "image" || text.find(a.label) != std::string_view::npos) continue;
    if (!line.spans.empty()) line.spans.push_back(tk::Span{"  ", {}});
    line.spans.push_back(tk::Span{tui_text::sanitize(a.label), theme.to_style(ThemeToken::prompt_reference_resolved)});
  }
  if (!line.spans.empty()) output.append_line(std::move(line));
}

namespace {

void reference_line(tui_text::MarkdownOutput& output, std::span<const entry::PromptReference> references,
                    const tui_theme::Theme& theme) {
  if (references.empty()) return;
  tk::Line line;
  line.spans.push_back(tk::Span{tui_text::sanitize(prompt_reference_line_text(references)), theme.to_style(ThemeToken::muted)});
  output.append_line(std::move(line));
}

}  // namespace

std::vector<tk::Line> projected_prompt_lines(std::string_view text, std::span<const PromptAttachment> attachments,
                                             const tui_theme::Theme& theme, bool math) {
  std::set<std::pair<std::string_view, std::string_view>> resolved;
  ReferenceKinds files;
  for (const PromptAttachment& a : attachments) {
    if (a.kind == "skill" || a.kind == "subagent" || a.kind == "model" || a.kind == "file") {
      resolved.emplace(a.label, a.kind);
    }
    if (a.kind == "file" || a.kind == "directory") files.emplace(a.label, a.kind);
  }
  std::vector<tk::Line> lines(1);
  const auto push_plain = [&](std::string_view piece) {
    if (!math) {
      lines.back().spans.push_back(tk::Span{tui_text::sanitize(piece), {}});
      return;
    }
    const tui_text::Rewritten normalized = tui_text::normalize_math_delimiters(piece);
    for (const tui_text::MathSpan& span : tui_text::split_math_spans(normalized.view())) {
      if (!span.delimiter) {
        lines.back().spans.push_back(tk::Span{tui_text::sanitize(span.content), {}});
      } else if (std::optional<std::string> unicode = tui_text::substitute_math_span(span.content)) {
        lines.back().spans.push_back(tk::Span{tui_text::sanitize(*unicode), theme.to_style(ThemeToken::body)});
      } else {
        const std::string written = std::string(*span.delimiter) + std::string(span.content) + std::string(*span.delimiter);
        lines.back().spans.push_back(tk::Span{tui_text::sanitize(written), theme.to_style(ThemeToken::muted)});
      }
    }
  };
  for (ProjectedSegment& segment : project_segments(text, files)) {
    for (SegmentLine& part : split_segment_newlines(std::move(segment))) {
      if (std::holds_alternative<LineBreak>(part)) {
        lines.emplace_back();
        continue;
      }
      const ProjectedSegment& piece = std::get<ProjectedSegment>(part);
      if (!piece.reference) {
        push_plain(piece.text);
        continue;
      }
      const bool ok = piece.reference->kind == "model" ||
                      resolved.contains({std::string_view(piece.reference->name), piece.reference->kind});
      lines.back().spans.push_back(
          tk::Span{tui_text::sanitize(piece.text),
                   theme.to_style(ok ? ThemeToken::prompt_reference_resolved : ThemeToken::prompt_reference_unresolved)});
    }
  }
  return lines;
}

tui_text::CachedBody UserPromptCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                          const CardRenderContext& context) const {
  if (!context.view) return tui_text::CachedBody{};
  const std::optional<std::string_view> text = user_prompt_card_text(*this, *context.view);
  if (!text) return tui_text::CachedBody{};
  const std::span<const PromptAttachment> attachments = user_prompt_attachments(*this, *context.view);
  const std::span<const entry::PromptReference> references = user_prompt_references(*this, *context.view);
  const bool math = context.math != 0;
  if (width != 0 && text->empty() && references.empty() &&
      std::all_of(attachments.begin(), attachments.end(),
                  [](const PromptAttachment& a) { return a.kind == "image" || a.label.empty(); })) {
    tui_text::WrappedRow row;
    row.spans.push_back(tk::Span{"", {}});
    return tui_text::CachedBody::from_rows({std::move(row)});
  }
  if (contains_ostrawind_ref(*text)) {
    tui_text::MarkdownOutput output;
    for (tk::Line& line : projected_prompt_lines(*text, attachments, theme, math)) output.append_line(std::move(line));
    attachment_chip_line(output, *text, attachments, theme);
    reference_line(output, references, theme);
    return tui_text::CachedBody::from_rows(tui_text::wrap_text(output.text, width));
  }
  const tui_text::Rewritten normalized = tui_text::normalize_user_prompt_markdown(*text, math);
  tui_text::MarkdownOutput output = tui_text::render_markdown_inner_with_math(normalized.view(), theme, width, math);
  attachment_chip_line(output, *text, attachments, theme);
  reference_line(output, references, theme);
  return tui_text::CachedBody::from_markdown(std::move(output), width);
}

void UserPromptCard::render_body(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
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
