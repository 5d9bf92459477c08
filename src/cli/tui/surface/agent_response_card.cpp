#include "cli/tui/surface/agent_response_card.hpp"

#include <algorithm>
#include <type_traits>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/duration_text.hpp"
#include "cli/tui/surface/revision.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/markdown/preprocess.hpp"
#include "tui_text/markdown/render.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_theme/model_family.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

namespace {

// What a reasoning block with this text shows: its text, or the opaque label when it is empty.
AssistantSegment reasoning_or_opaque(const std::string& text) {
  if (text.empty()) return {AssistantSegmentKind::OpaqueReasoning, std::string(kOpaqueReasoningLabel)};
  return {AssistantSegmentKind::Reasoning, text};
}

}  // namespace

std::optional<AssistantSegment> assistant_segment(const core::ContentBlock& block, AssistantSide side) {
  return std::visit(
      [&](const auto& b) -> std::optional<AssistantSegment> {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, core::ContentBlock::Text>) {
          if (side != AssistantSide::Text) return std::nullopt;
          // Both sides trimmed: the daemon's text may reach us with the provider's white space.
          const bool cancelled = base::trim_unicode_whitespace(b.text) == base::trim_unicode_whitespace(kCanceledBeforeOutput);
          return AssistantSegment{cancelled ? AssistantSegmentKind::CancelledNotice : AssistantSegmentKind::Text, b.text};
        } else if constexpr (std::is_same_v<T, core::ContentBlock::Thinking>) {
          if (side != AssistantSide::Reasoning) return std::nullopt;
          return AssistantSegment{AssistantSegmentKind::Reasoning, b.text};
        } else if constexpr (std::is_same_v<T, core::ContentBlock::RedactedThinking>) {
          if (side != AssistantSide::Reasoning) return std::nullopt;
          return AssistantSegment{AssistantSegmentKind::OpaqueReasoning, std::string(kOpaqueReasoningLabel)};
        } else if constexpr (std::is_same_v<T, core::ContentBlock::OpenAiReasoningOpaque>) {
          if (side != AssistantSide::Reasoning) return std::nullopt;
          return reasoning_or_opaque(b.summary);
        } else if constexpr (std::is_same_v<T, core::ContentBlock::CopilotReasoning>) {
          if (side != AssistantSide::Reasoning) return std::nullopt;
          return reasoning_or_opaque(b.record.reasoning_text);
        } else {
          return std::nullopt;  // tool use shows on its own card
        }
      },
      block.value);
}

namespace {


// The label of a block still streaming that cannot be shown as text yet, by block kind.
std::string_view streaming_label(const core::ContentBlockKind& kind) {
  static constexpr std::string_view labels[] = {"[text block]",           "[tool use block]",
                                                "[thinking block]",       "[redacted thinking block]",
                                                "[opaque reasoning block]", "[reasoning block]"};
  return labels[std::min<std::size_t>(kind.value.index(), 5)];
}

// The card's segment kinds for what a finished block shows on the asked side.
void push_block(std::vector<ResponseSegment>& out, const core::ContentBlock& block, AssistantSide side) {
  const std::optional<AssistantSegment> segment = assistant_segment(block, side);
  if (!segment) return;
  switch (segment->kind) {
    case AssistantSegmentKind::Text: out.push_back({SegmentKind::Text, segment->text}); break;
    case AssistantSegmentKind::CancelledNotice: out.push_back({SegmentKind::Muted, segment->text}); break;
    case AssistantSegmentKind::Reasoning: out.push_back({SegmentKind::Thinking, segment->text}); break;
    case AssistantSegmentKind::OpaqueReasoning: out.push_back({SegmentKind::Label, segment->text}); break;
  }
}

void push_text_range_block(std::vector<ResponseSegment>& out, const core::ContentBlock& block) {
  push_block(out, block, AssistantSide::Text);
}

void push_thinking_range_block(std::vector<ResponseSegment>& out, const core::ContentBlock& block) {
  push_block(out, block, AssistantSide::Reasoning);
}

void push_streaming_block(std::vector<ResponseSegment>& out, const StreamingBlock& block, bool thinking_range) {
  if (std::holds_alternative<core::ContentBlockKind::Text>(block.kind.value)) {
    if (!thinking_range) out.push_back({SegmentKind::Text, block.text});
    return;
  }
  if (std::holds_alternative<core::ContentBlockKind::OpenAiReasoningOpaque>(block.kind.value) &&
      !block.secondary.empty()) {
    out.push_back({SegmentKind::Thinking, block.secondary});
    return;
  }
  // Inside a thinking segment the reasoning text itself is what the segment shows.
  if (thinking_range && std::holds_alternative<core::ContentBlockKind::Thinking>(block.kind.value)) {
    out.push_back({SegmentKind::Thinking, block.text});
    return;
  }
  if (thinking_range && std::holds_alternative<core::ContentBlockKind::CopilotReasoning>(block.kind.value) &&
      !block.text.empty()) {
    out.push_back({SegmentKind::Thinking, block.text});
    return;
  }
  out.push_back({SegmentKind::Label, std::string(streaming_label(block.kind))});
}

// The first line that is not blank after trimming, or nothing.
std::string first_non_blank_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (!base::trim_unicode_whitespace(line).empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (true) {
    const std::size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

tui_text::MarkdownOutput lines_piece(std::string_view text, const tk::Style& style) {
  tui_text::MarkdownOutput piece;
  for_each_line(text, [&](std::string_view line) {
    piece.append_line(tk::Line{{tk::Span{tui_text::sanitize(line), style}}, {}, {}});
  });
  return piece;
}

// The renderer gives body text the body colour outright, so patching only colourless spans
// would leave thinking in the answer's colour: spans in the body colour are muted too, while
// code and link colours stay.
void mute_thinking(tui_text::MarkdownOutput& piece, const tui_theme::Theme& theme) {
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const std::optional<tk::Color> body_fg = theme.to_style(ThemeToken::body).fg;
  for (tk::Line& line : piece.text.lines) {
    for (tk::Span& span : line.spans) {
      if (!span.style.fg || span.style.fg == body_fg) span.style.fg = muted.fg;
    }
  }
  piece.patch_span_styles(muted);
}

}  // namespace

ResponsePhase AgentResponseCard::phase(const ConversationView* view) const {
  if (slot_.kind == CardKind::InFlightResponse) {
    if (!slot_.range_start) return 3;
    return slot_.thinking_flag == 1 ? 4 : 3;
  }
  if (slot_.range_start) return slot_.thinking_flag == 1 ? 1 : 0;
  if (error_entry_) return 2;
  const ConversationEntry* e = view ? view->entry(slot_.entry_index) : nullptr;
  return e && e->get_if<entry::AssistantError>() ? 2 : 0;
}

ResponsePhase response_phase(const AgentResponseCard& card, const ConversationView* view) { return card.phase(view); }

std::optional<std::uint64_t> AgentResponseCard::thinking_ms(const ConversationView& view) const {
  if (slot_.kind != CardKind::AgentResponse || slot_.thinking_flag != 1 || !view.thinking_durations) return std::nullopt;
  const auto it = view.thinking_durations->find(static_cast<std::size_t>(slot_.entry_index));
  if (it == view.thinking_durations->end() || slot_.thinking_ordinal >= it->second.size()) return std::nullopt;
  return it->second[slot_.thinking_ordinal];
}

std::vector<ResponseSegment> AgentResponseCard::segments(const ConversationView& view, bool expanded) const {
  std::vector<ResponseSegment> out;
  const bool thinking_range = slot_.thinking_flag == 1;
  if (slot_.kind == CardKind::InFlightResponse) {
    if (!view.in_flight) return out;
    const std::vector<InFlightBlock> blocks = sorted_in_flight_blocks(*view.in_flight);
    const auto in_range = [&](std::uint32_t index) {
      return !slot_.range_start || (index >= *slot_.range_start && index <= slot_.range_end.value_or(*slot_.range_start));
    };
    // Finished blocks first, then those still streaming, each in block order.
    for (const InFlightBlock& b : blocks) {
      if (!b.finished || !in_range(b.index)) continue;
      if (thinking_range && slot_.range_start) push_thinking_range_block(out, *b.finished);
      else push_text_range_block(out, *b.finished);
    }
    for (const InFlightBlock& b : blocks) {
      if (b.finished || !b.streaming || !in_range(b.index)) continue;
      push_streaming_block(out, *b.streaming, thinking_range && slot_.range_start);
    }
    return out;
  }
  const ConversationEntry* e = view.entry(slot_.entry_index);
  if (!e) return out;
  if (const auto* error = e->get_if<entry::AssistantError>()) {
    out.push_back({SegmentKind::Error, expanded ? error->message : first_non_blank_line(error->message)});
    return out;
  }
  const auto* message = e->get_if<entry::AssistantMessage>();
  if (!message || message->blocks.empty()) return out;
  const std::size_t last = message->blocks.size() - 1;
  const std::size_t start = slot_.range_start.value_or(0);
  const std::size_t end = std::min<std::size_t>(slot_.range_end.value_or(last), last);
  for (std::size_t i = start; i <= end; ++i) {
    if (thinking_range && slot_.range_start) push_thinking_range_block(out, message->blocks[i]);
    else push_text_range_block(out, message->blocks[i]);
  }
  return out;
}

tui_theme::ThemeToken response_family_token(const CardSlot& slot, const ConversationView& view) {
  if (slot.kind == CardKind::AgentResponse && slot.entry_index < view.entry_models.size()) {
    const CardMeta& meta = view.entry_models[static_cast<std::size_t>(slot.entry_index)];
    if (meta.model) return tui_theme::family_token_for_model(*meta.model);
  }
  return tui_theme::family_token_for_model(view.current_model);
}

std::string thought_label(std::optional<std::uint64_t> duration_ms) {
  if (!duration_ms) return "Thought";
  return "Thought for " + format_duration_seconds(*duration_ms / 1000, static_cast<std::uint32_t>(*duration_ms % 1000 * 1'000'000));
}

tui_text::MarkdownOutput render_segments(const std::vector<ResponseSegment>& segments, const tui_theme::Theme& theme,
                                         std::uint16_t width, bool math, bool streaming) {
  tui_text::MarkdownOutput out;
  std::size_t last_text = segments.size();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].kind == SegmentKind::Text) last_text = i;
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const ResponseSegment& segment = segments[i];
    tui_text::MarkdownOutput piece;
    switch (segment.kind) {
      case SegmentKind::Text:
      case SegmentKind::Thinking: {
        std::string_view text = segment.text;
        tui_text::Rewritten closed = tui_text::Rewritten::unchanged(text);
        if (streaming && i == last_text) closed = tui_text::sanitize_streaming_markdown(text);
        piece = tui_text::render_markdown_inner_with_math(closed.view(), theme, width, math);
        if (segment.kind == SegmentKind::Thinking) mute_thinking(piece, theme);
        break;
      }
      case SegmentKind::Plain: piece = lines_piece(segment.text, theme.to_style(ThemeToken::body)); break;
      case SegmentKind::Muted: piece = lines_piece(segment.text, theme.to_style(ThemeToken::muted)); break;
      case SegmentKind::Label:
        piece.append_line(tk::Line{{tk::Span{tui_text::sanitize(segment.text), theme.to_style(ThemeToken::muted)}}, {}, {}});
        break;
      case SegmentKind::Error: piece = lines_piece(tui_text::sanitize(segment.text), theme.to_style(ThemeToken::error)); break;
    }
    out.absorb(piece);
  }
  return out;
}

CardLifecycle AgentResponseCard::lifecycle(const CardRenderContext& context) const {
  switch (phase(context.view)) {
    case 0:
    case 1: return CardLifecycle::Succeeded;
    case 2: return CardLifecycle::Failed;
    default: return CardLifecycle::InProgress;
  }
}

std::uint16_t AgentResponseCard::head_height() const {
  if (slot_.kind == CardKind::InFlightResponse) return slot_.range_start && slot_.thinking_flag == 1 ? 1 : 0;
  if (slot_.range_start) return slot_.thinking_flag == 1 ? 1 : 0;
  return error_entry_ ? 1 : 0;
}

void AgentResponseCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (area.width == 0 || area.height == 0 || !context.view) return;
  const ResponsePhase p = phase(context.view);
  if (p == 0 || p == 3) return;
  static const tui_theme::Theme fallback{};
  const tui_theme::Theme& theme = context.theme ? *context.theme : fallback;
  tk::Line head;
  if (p == 1) {
    head.spans.push_back(tk::Span{thought_label(thinking_ms(*context.view)), theme.to_style(ThemeToken::muted)});
  } else {
    const tk::Style family = theme.to_style(response_family_token(slot_, *context.view));
    if (p == 2) {
      head.spans.push_back(tk::Span{"Assistant", family});
      head.spans.push_back(tk::Span{" ", {}});
      head.spans.push_back(tk::Span{"error", theme.to_style(ThemeToken::error)});
    } else {
      head.spans.push_back(tk::Span{"Thinking...", family});
    }
  }
  push_expansion_indicator(head, context);
  tk::Paragraph paragraph;
  if (context.head_background != kNoThemeToken) {
    paragraph.style = theme.to_style(static_cast<ThemeToken>(context.head_background));
  }
  paragraph.text.lines.push_back(std::move(head));
  paragraph.render(area, buffer);
}

tui_text::CachedBody AgentResponseCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                             const CardRenderContext& context) const {
  if (!context.view || width == 0) return tui_text::CachedBody{};
  const ResponsePhase p = phase(context.view);
  if ((p == 1 || p == 4) && context.expanded == 0) return tui_text::CachedBody{};
  tui_text::MarkdownOutput output =
      render_segments(segments(*context.view, context.expanded != 0), theme, width, context.math != 0, p >= 3);
  return tui_text::CachedBody::from_markdown(std::move(output), width);
}

void AgentResponseCard::render_body(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  const ResponsePhase p = phase(context.view);
  if ((p == 1 || p == 4) && context.expanded == 0) return;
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
