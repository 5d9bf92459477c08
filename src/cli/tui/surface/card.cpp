#include "cli/tui/surface/card.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "cli/tui/surface/agent_response_card.hpp"
#include "cli/tui/surface/compaction_marker_card.hpp"
#include "cli/tui/surface/goal_status_card.hpp"
#include "cli/tui/surface/notice_cards.hpp"
#include "cli/tui/surface/subagent_card.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/instruction_labels.hpp"
#include "cli/tui/surface/local_command_card.hpp"
#include "cli/tui/surface/lsp_status_card.hpp"
#include "cli/tui/surface/model_options_card.hpp"
#include "cli/tui/surface/side_note_cards.hpp"
#include "cli/tui/surface/system_reminder_card.hpp"
#include "cli/tui/surface/selection.hpp"
#include "cli/tui/surface/system_event_card.hpp"
#include "cli/tui/surface/tool_call_card.hpp"
#include "cli/tui/surface/tool_group_card.hpp"
#include "cli/tui/surface/turn_status_card.hpp"
#include "cli/tui/surface/user_prompt_card.hpp"
#include "cli/tui/surface/revision.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

CardLifecycle Card::lifecycle(const CardRenderContext&) const { return CardLifecycle::Static; }

void Card::render_head(tk::Rect, tk::Buffer&, const CardRenderContext&) const {}

std::uint16_t Card::body_height(std::uint16_t width, std::uint8_t wrap_flag, const CardRenderContext& context) const {
  std::uint64_t lines = context.cached_line_count;
  if (!context.has_cached_lines()) {
    static const tui_theme::Theme fallback{};
    count_wrap_computed();
    lines = wrap(width, context.theme ? *context.theme : fallback, wrap_flag, context).rows.size();
  }
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(lines, 0xFFFF));
}

std::uint16_t card_height(const Card& card, std::uint16_t width, std::uint8_t wrap_flag, const CardRenderContext& context) {
  const std::uint32_t sum = std::uint32_t{card.head_height()} + card.body_height(width, wrap_flag, context);
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(sum, 0xFFFF));
}

void render_cached_lines(const tui_text::WrappedRow* lines, std::uint64_t line_count, tk::Rect area, tk::Buffer& buffer,
                         const CardRenderContext& context, const CardKey& key, std::uint16_t first_row) {
  tk::Paragraph paragraph;
  paragraph.style = context.base_style;
  if (lines && first_row < line_count && area.height > 0) {
    const std::uint64_t end = std::min<std::uint64_t>(line_count, std::uint64_t{first_row} + area.height);
    const std::vector<LineCharRange> selected =
        card_selection_ranges(context.view, key, std::span(lines, static_cast<std::size_t>(line_count)));
    // A focused card's selection is patched over the focus ring by the surface.
    const tk::Style highlight =
        context.theme && !context.focused ? context.theme->to_style(ThemeToken::selected) : tk::Style{};
    for (std::uint64_t i = first_row; i < end; ++i) {
      tk::Line line{lines[i].spans, {}, {}};
      for (const LineCharRange& range : selected) {
        if (range.line == i) line = highlight_char_range(line, range.start, range.end, highlight);
      }
      paragraph.text.lines.push_back(std::move(line));
    }
  }
  paragraph.render(area, buffer);
}

void render_body_common(const tui_text::WrappedRow* lines, std::uint64_t line_count, tk::Rect area, tk::Buffer& buffer,
                        const CardRenderContext& context, const CardKey& key) {
  render_cached_lines(lines, line_count, area, buffer, context, key, 0);
}

const tui_theme::Theme& theme_of(const CardRenderContext& context) {
  static const tui_theme::Theme fallback{};
  return context.theme ? *context.theme : fallback;
}

void render_head_line(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context, tk::Line line) {
  if (area.width == 0 || area.height == 0) return;
  tk::Paragraph paragraph;
  if (context.head_background != kNoThemeToken) {
    paragraph.style = theme_of(context).to_style(static_cast<ThemeToken>(context.head_background));
  }
  paragraph.text.lines.push_back(std::move(line));
  paragraph.render(area, buffer);
}

void push_expansion_indicator(tk::Line& line, const CardRenderContext& context) {
  line.spans.push_back(tk::Span{" ", {}});
  const tk::Style style = context.theme ? context.theme->to_style(ThemeToken::expansion_indicator) : tk::Style{};
  line.spans.push_back(tk::Span{context.expanded == 1 ? "▾" : "▸", style});
}

namespace {

// The byte offset of character `n` of a UTF-8 text (its size when past the end).
std::size_t byte_of_char(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == n) return i;
  }
  return text.size();
}

std::size_t chars_in(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

tk::Line highlight_char_range(const tk::Line& line, std::size_t start, std::size_t end, const tk::Style& style) {
  tk::Line out{{}, line.style, line.alignment};
  std::size_t offset = 0;
  for (const tk::Span& span : line.spans) {
    const std::size_t n = chars_in(span.content);
    const std::size_t lo = std::max(start, offset);
    const std::size_t hi = std::min(end, offset + n);
    if (n == 0 || lo >= hi) {
      out.spans.push_back(span);
    } else {
      const std::string_view text = span.content;
      const std::size_t a = byte_of_char(text, lo - offset);
      const std::size_t b = byte_of_char(text, hi - offset);
      if (a > 0) out.spans.push_back(tk::Span{std::string(text.substr(0, a)), span.style});
      out.spans.push_back(tk::Span{std::string(text.substr(a, b - a)), span.style.patch(style)});
      if (b < text.size()) out.spans.push_back(tk::Span{std::string(text.substr(b)), span.style});
    }
    offset += n;
  }
  return out;
}

void push_char_range_span(std::vector<tk::Span>& spans, std::string_view text, std::size_t start, std::size_t end,
                          const tk::Style& style) {
  if (start >= end) return;
  const std::size_t a = byte_of_char(text, start);
  const std::size_t b = byte_of_char(text, end);
  spans.push_back(tk::Span{std::string(text.substr(a, b - a)), style});
}

void paint_spans_row(tk::Buffer& buffer, tk::Rect area, std::span<const tk::Span> spans) {
  if (area.width == 0 || area.height == 0) return;
  const std::uint32_t right = std::uint32_t{area.x} + area.width;
  std::uint32_t x = area.x;
  for (const tk::Span& span : spans) {
    if (x >= right) break;
    buffer.set_stringn(static_cast<std::uint16_t>(x), area.y, span.content, right - x, span.style);
    x += static_cast<std::uint32_t>(span.width());
  }
}

// --- The plain card --------------------------------------------------------------------------------

std::string_view plain_card_label(CardKind kind) noexcept {
  switch (kind) {
    case CardKind::UserPrompt: return "Prompt";
    case CardKind::AgentResponse: return "Response";
    case CardKind::AgentInstructions: return "Instructions";
    case CardKind::AgentTurnStatus: return "Turn";
    case CardKind::Tool: return "Tool";
    case CardKind::SystemEvent: return "Event";
    case CardKind::SystemReminder: return "Reminder";
    case CardKind::Subagent: return "Sub-agent";
    case CardKind::CompactionMarker: return "Compaction";
    case CardKind::ContextClear: return "Context cleared";
    case CardKind::InFlightResponse: return "Responding";
    case CardKind::PluginCard: return "Plugin";
    case CardKind::GoalStatus: return "Goal";
    case CardKind::SymlinkWarning: return "Symlink warning";
    case CardKind::SkillLoadWarning: return "Skill warning";
    case CardKind::ConfigPrecedenceWarning: return "Configuration warning";
    case CardKind::ProviderNotice: return "Provider notice";
    case CardKind::FeedbackSent: return "Feedback";
    case CardKind::FeedbackDelivery: return "Feedback delivery";
    case CardKind::ModelOptions: return "Model options";
    case CardKind::LspStatus: return "Language servers";
    case CardKind::LocalCommand: return "Local command";
    case CardKind::CacheWarmResult: return "Cache refresh";
    case CardKind::CacheWarmPaused: return "Cache warming paused";
  }
  return "Card";
}

namespace {

void append_block_text(std::string& out, const core::ContentBlock& block) {
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, core::ContentBlock::Text> || std::is_same_v<T, core::ContentBlock::Thinking>) {
          out += b.text;
        } else if constexpr (std::is_same_v<T, core::ContentBlock::OpenAiReasoningOpaque>) {
          out += b.summary;
        }
      },
      block.value);
}

// The command, each stream that printed anything (without its last line feed, so no blank row
// follows), then how it ended.
std::string local_command_text(const entry::LocalCommand& command) {
  std::string out = command.command;
  for (std::string_view stream : {std::string_view(command.stdout_text), std::string_view(command.stderr_text)}) {
    if (stream.ends_with('\n')) stream.remove_suffix(1);
    if (stream.empty()) continue;
    out += '\n';
    out += stream;
  }
  out += command.exit_code ? fmt::format("\nexit {}", *command.exit_code) : std::string("\nkilled by signal");
  return out;
}

std::string entry_text(const ConversationEntry& e, const CardSlot& slot) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, entry::UserPrompt>) {
          return v.text;
        } else if constexpr (std::is_same_v<T, entry::AssistantMessage>) {
          std::string out;
          if (v.blocks.empty()) return out;
          const std::size_t last = v.blocks.size() - 1;
          const std::size_t end = std::min<std::size_t>(slot.range_end.value_or(last), last);
          for (std::size_t i = slot.range_start.value_or(0); i <= end; ++i) append_block_text(out, v.blocks[i]);
          return out;
        } else if constexpr (std::is_same_v<T, entry::AssistantError>) {
          return v.message;
        } else if constexpr (std::is_same_v<T, entry::ToolCall>) {
          return v.input ? fmt::format("{} {}", v.tool_name, *v.input) : v.tool_name;
        } else if constexpr (std::is_same_v<T, entry::ContextClear>) {
          return v.text.value_or("");
        } else if constexpr (std::is_same_v<T, entry::SystemReminder>) {
          return v.body;
        } else if constexpr (std::is_same_v<T, entry::SubagentSpawn>) {
          return v.model.empty() ? v.subagent_type : fmt::format("{} ({})", v.subagent_type, v.model);
        } else if constexpr (std::is_same_v<T, entry::SubagentCompletion>) {
          return v.summary;
        } else if constexpr (std::is_same_v<T, entry::SubagentFailover>) {
          return fmt::format("{} → {}", v.from_selector, v.to_selector);
        } else if constexpr (std::is_same_v<T, entry::PluginCard>) {
          return v.markdown;
        } else if constexpr (std::is_same_v<T, entry::GoalStatus>) {
          return v.text.empty() ? v.status : fmt::format("{}\n{}", v.status, v.text);
        } else if constexpr (std::is_same_v<T, entry::CacheWarmResult>) {
          return fmt::format("{} {}", v.model, v.outcome);
        } else if constexpr (std::is_same_v<T, entry::CacheWarmPaused>) {
          return fmt::format("{} {}", v.model, v.reason);
        } else if constexpr (std::is_same_v<T, entry::LocalCommand>) {
          return local_command_text(v);
        } else if constexpr (requires { v.text; }) {
          return std::string(v.text);
        } else {
          return {};
        }
      },
      e.v);
}

}  // namespace

std::string plain_card_text(const CardSlot& slot, const ConversationView& view) {
  if (slot.kind == CardKind::InFlightResponse) {
    if (!view.in_flight || !slot.range_start) return {};
    std::string out;
    for (const InFlightBlock& block : sorted_in_flight_blocks(*view.in_flight)) {
      if (block.index < *slot.range_start || block.index > slot.range_end.value_or(*slot.range_start)) continue;
      if (block.finished) append_block_text(out, *block.finished);
      if (block.streaming) out += block.streaming->text;
    }
    return out;
  }
  if (slot.kind == CardKind::ModelOptions || slot.kind == CardKind::LspStatus) return {};
  const ConversationEntry* e = slot.anchored() ? view.entry(slot.entry_index) : nullptr;
  if (!e) return {};
  if (const auto* instructions = e->get_if<entry::AgentInstructions>()) {
    return fmt::format("{}", fmt::join(instruction_lines(view, *instructions), "\n"));
  }
  return entry_text(*e, slot);
}

void PlainCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (area.width == 0 || area.height == 0) return;
  tk::Line head;
  head.spans.push_back(
      tk::Span{std::string(plain_card_label(slot_.kind)), context.theme ? context.theme->to_style(ThemeToken::body) : tk::Style{}});
  push_expansion_indicator(head, context);
  paint_spans_row(buffer, area, head.spans);
}

void PlainCard::render_body(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (context.has_cached_lines()) {
    render_body_common(context.cached_lines, context.cached_line_count, area, buffer, context, key());
    return;
  }
  static const tui_theme::Theme fallback{};
  count_wrap_computed();
  const tui_text::CachedBody body = wrap(area.width, context.theme ? *context.theme : fallback, 0, context);
  render_body_common(body.rows.data(), body.rows.size(), area, buffer, context, key());
}

tui_text::CachedBody PlainCard::wrap(std::uint16_t width, const tui_theme::Theme&, std::uint8_t,
                                     const CardRenderContext& context) const {
  if (!context.view || width == 0) return tui_text::CachedBody{};
  const std::string text = tui_text::sanitize(plain_card_text(slot_, *context.view));
  if (text.empty()) return tui_text::CachedBody{};
  tk::Text styled;
  std::string_view rest = text;
  while (true) {
    const std::size_t nl = rest.find('\n');
    styled.lines.push_back(tk::Line{{tk::Span{std::string(rest.substr(0, nl)), {}}}, {}, {}});
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return tui_text::CachedBody::from_rows(tui_text::wrap_text(styled, width));
}

bool card_expanded(const CardSlot& slot, const ConversationView& view) {
  const bool by_default = view.expand_file_edits && slot.anchored() && is_file_edit_call(view, slot.entry_index);
  return view.expansion_state ? is_card_expanded(*view.expansion_state, card_key_of(slot), by_default) : by_default;
}

std::unique_ptr<Card> make_card(const CardSlot& slot, const ConversationView* view) {
  const CardKey key = card_key_of(slot);
  switch (slot.kind) {
    case CardKind::AgentResponse:
    case CardKind::InFlightResponse: {
      const ConversationEntry* e = view && slot.anchored() && !slot.range_start ? view->entry(slot.entry_index) : nullptr;
      return std::make_unique<AgentResponseCard>(key, slot, e && e->get_if<entry::AssistantError>());
    }
    case CardKind::SystemEvent:
      if (slot.anchored()) return std::make_unique<SystemEventCard>(key, slot.entry_index);
      return std::make_unique<PlainCard>(key, slot);
    case CardKind::LocalCommand:
      if (slot.anchored()) return std::make_unique<LocalCommandCard>(key, slot.entry_index);
      return std::make_unique<PlainCard>(key, slot);
    case CardKind::UserPrompt:
      if (slot.anchored()) return std::make_unique<UserPromptCard>(key, slot.entry_index);
      return std::make_unique<PlainCard>(key, slot);
    case CardKind::AgentTurnStatus:
      if (slot.turn_id) return std::make_unique<AgentTurnStatusCard>(key, *slot.turn_id);
      return std::make_unique<PlainCard>(key, slot);
    case CardKind::Tool:
      if (!slot.anchored()) return std::make_unique<PlainCard>(key, slot);
      if (slot.sub == 4) return std::make_unique<ToolCallCard>(key, slot.entry_index);
      return std::make_unique<ToolGroupCard>(key, slot.entry_index, slot.group_end_index, slot.sub);
    case CardKind::ModelOptions: return std::make_unique<ModelOptionsCard>(key);
    case CardKind::LspStatus: return std::make_unique<LspStatusCard>(key);
    default: break;
  }
  if (!slot.anchored()) return std::make_unique<PlainCard>(key, slot);
  switch (slot.kind) {
    case CardKind::ContextClear: return std::make_unique<ContextClearCard>(key, slot.entry_index);
    case CardKind::FeedbackSent:
    case CardKind::FeedbackDelivery: return std::make_unique<FeedbackSentCard>(key, slot.entry_index);
    case CardKind::ProviderNotice: return std::make_unique<ProviderNoticeCard>(key, slot.entry_index);
    case CardKind::SymlinkWarning: return std::make_unique<SymlinkWarningCard>(key, slot.entry_index);
    case CardKind::SkillLoadWarning: return std::make_unique<SkillLoadWarningCard>(key, slot.entry_index);
    case CardKind::ConfigPrecedenceWarning: return std::make_unique<ConfigPrecedenceWarningCard>(key, slot.entry_index);
    case CardKind::AgentInstructions: return std::make_unique<AgentInstructionsCard>(key, slot.entry_index);
    case CardKind::Subagent: return std::make_unique<SubagentCard>(key, slot.entry_index);
    case CardKind::GoalStatus: return std::make_unique<GoalStatusCard>(key, slot.entry_index);
    case CardKind::CompactionMarker: return std::make_unique<CompactionMarkerCard>(key, slot.entry_index);
    case CardKind::SystemReminder: return std::make_unique<SystemReminderCard>(key, slot.entry_index);
    case CardKind::CacheWarmResult: return std::make_unique<CacheWarmResultCard>(key, slot.entry_index);
    case CardKind::CacheWarmPaused: return std::make_unique<CacheWarmPausedCard>(key, slot.entry_index);
    case CardKind::PluginCard: return std::make_unique<PluginCardCard>(key, slot.entry_index);
    default: return std::make_unique<PlainCard>(key, slot);
  }
}

}  // namespace ow::cli::tui
