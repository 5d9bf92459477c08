#include "cli/tui/surface/selection.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/instruction_labels.hpp"
#include "cli/tui/surface/system_event_card.hpp"
#include "cli/tui/surface/tool_output_text.hpp"
#include "tui_kit/unicode/graphemes.hpp"
#include "tui_kit/unicode/width.hpp"

namespace ow::cli::tui {

namespace {

namespace tk = ::ow::tui;

// The byte offset of character `index` in `text` (its size when the text is shorter).
std::size_t byte_of_char(std::string_view text, std::size_t index) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < index && at < text.size(); ++n) at += std::max<std::uint8_t>(tk::decode_char(text, at).length, 1);
  return std::min(at, text.size());
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); ++n) at += std::max<std::uint8_t>(tk::decode_char(text, at).length, 1);
  return n;
}

std::string_view trim_leading_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

bool is_shell_tool(std::string_view name) { return name == "shell_exec" || name == "shell_monitor"; }

// The non-blank string "command" of a shell tool's input.
std::optional<std::string> shell_command(std::string_view tool_name, const std::optional<std::string>& input) {
  if (!is_shell_tool(tool_name) || !input) return std::nullopt;
  std::optional<std::string> command = json_string_member(*input, "command");
  if (!command) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode_whitespace(*command);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::size_t line_count(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

std::optional<BackingText> backing(std::string text) {
  const std::size_t lines = line_count(text);
  return BackingText{std::move(text), lines};
}

// The texts of the blocks from `first` on while they stay of its class (0 text, 1 thinking).
std::string segment_text(std::span<const core::ContentBlock> blocks, std::size_t first) {
  std::string out;
  if (first >= blocks.size()) return out;
  const bool thinking = is_thinking_block(blocks[first]);
  for (std::size_t i = first; i < blocks.size(); ++i) {
    const core::ContentBlock& b = blocks[i];
    if (std::holds_alternative<core::ContentBlock::ToolUse>(b.value) || is_thinking_block(b) != thinking) break;
    if (const auto* text = std::get_if<core::ContentBlock::Text>(&b.value)) out += text->text;
    if (const auto* thought = std::get_if<core::ContentBlock::Thinking>(&b.value)) out += thought->text;
    if (const auto* opaque = std::get_if<core::ContentBlock::OpenAiReasoningOpaque>(&b.value)) out += opaque->summary;
  }
  return out;
}

std::optional<std::string> tool_call_copy_text(const ConversationView& view, std::uint64_t index) {
  const ConversationEntry* e = view.entry(index);
  const auto* call = e ? e->get_if<entry::ToolCall>() : nullptr;
  if (!call) return std::nullopt;
  return tool_copy_text(call->tool_name, call->input, find_tool_result_text(view.entries, index, call->call_id));
}

// The slot the key stands for in the derived list (a group's extent lives there).
std::optional<CardSlot> slot_of(const ConversationView& view, const CardKey& key, DeriveOptions options) {
  for (const CardSlot& slot : card_keys(view, options)) {
    if (card_key_of(slot) == key) return slot;
  }
  return std::nullopt;
}

std::optional<BackingText> entry_backing_text(const ConversationView& view, const CardKey& key, DeriveOptions options) {
  const auto kind = static_cast<CardKind>(key.kind);
  const auto index = key.tag == CardKeyTag::Entry ? key.value64 : std::uint64_t{key.value32};
  const ConversationEntry* e = view.entry(index);
  if (!e) return std::nullopt;
  switch (kind) {
    case CardKind::UserPrompt:
      if (const auto* prompt = e->get_if<entry::UserPrompt>()) return backing(prompt->text);
      return std::nullopt;
    case CardKind::AgentResponse:
      if (key.tag == CardKeyTag::EntryRange) {
        const auto* message = e->get_if<entry::AssistantMessage>();
        if (!message) return std::nullopt;
        return backing(segment_text(message->blocks, static_cast<std::size_t>(key.value64)));
      }
      if (const auto* error = e->get_if<entry::AssistantError>()) return backing(error->message);
      if (const auto* message = e->get_if<entry::AssistantMessage>()) return backing(text_blocks_text(message->blocks));
      return std::nullopt;
    case CardKind::AgentInstructions:
      if (const auto* instructions = e->get_if<entry::AgentInstructions>()) {
        return backing(fmt::format("{}", fmt::join(instruction_lines(view, *instructions), "\n")));
      }
      return std::nullopt;
    case CardKind::Tool: {
      if (key.tag != CardKeyTag::ToolGroup) {
        std::optional<std::string> text = tool_call_copy_text(view, index);
        return text ? backing(std::move(*text)) : std::nullopt;
      }
      const std::optional<CardSlot> slot = slot_of(view, key, options);
      if (!slot || !e->get_if<entry::ToolCall>()) return std::nullopt;
      const std::uint64_t end = std::min<std::uint64_t>(std::max(slot->group_end_index, slot->entry_index),
                                                        view.entries.size() - 1);
      std::vector<std::string> pieces;
      for (std::uint64_t i = slot->entry_index; i <= end; ++i) {
        if (std::optional<std::string> text = tool_call_copy_text(view, i)) pieces.push_back(std::move(*text));
      }
      return backing(fmt::format("{}", fmt::join(pieces, "\n\n")));
    }
    case CardKind::SystemEvent:
    case CardKind::ContextClear: {
      if (const auto* clear = e->get_if<entry::ContextClear>()) {
        std::string text = "Context cleared.";
        if (clear->plan_file) text += "\nPlan file: " + *clear->plan_file;
        if (clear->text && !clear->text->empty()) text += "\n\n" + *clear->text;
        return backing(std::move(text));
      }
      if (kind == CardKind::ContextClear) return backing("Context cleared.");
      if (const auto* event = e->get_if<entry::SystemEvent>()) return backing(event->text);
      if (const auto* silent = e->get_if<entry::SilentSystemEvent>()) return backing(silent->text);
      if (e->get_if<entry::PermissionClassification>()) {
        // What the card shows, details included.
        const std::optional<SystemEventRecord> record = system_event_record(view, index);
        if (!record) return std::nullopt;
        return backing(record->body ? record->headline + "\n" + *record->body : record->headline);
      }
      if (const auto* exported = e->get_if<entry::SessionExported>()) return backing(exported->text);
      return std::nullopt;
    }
    case CardKind::SystemReminder:
      if (const auto* reminder = e->get_if<entry::SystemReminder>()) return backing(reminder->body);
      return std::nullopt;
    case CardKind::Subagent:
      if (const auto* spawn = e->get_if<entry::SubagentSpawn>()) {
        return backing(fmt::format("handle: {}\ntype: {}\nmodel: {}", spawn->handle, spawn->subagent_type, spawn->model));
      }
      if (const auto* done = e->get_if<entry::SubagentCompletion>()) {
        return backing(done->summary);
      }
      if (const auto* failover = e->get_if<entry::SubagentFailover>()) {
        return backing(fmt::format("{} → {}", failover->from_selector, failover->to_selector));
      }
      return std::nullopt;
    case CardKind::CompactionMarker:
      if (const auto* marker = e->get_if<entry::CompactionMarker>()) return backing(marker->text);
      return std::nullopt;
    case CardKind::SymlinkWarning:
      if (const auto* warning = e->get_if<entry::SymlinkWarning>()) {
        return backing(fmt::format("{}\nSet daemon.follow_symlinks_for_configs to follow symlinks.", warning->path));
      }
      return std::nullopt;
    case CardKind::SkillLoadWarning:
      if (const auto* warning = e->get_if<entry::SkillLoadWarning>()) {
        return backing(fmt::format("{}\nFix this skill and /daemon-reload", warning->path));
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<BackingText> streaming_backing_text(const ConversationView& view, const CardKey& key) {
  if (!view.in_flight) return std::nullopt;
  const std::vector<InFlightBlock> blocks = sorted_in_flight_blocks(*view.in_flight);
  std::string out;
  const auto append = [&](const InFlightBlock& block) {
    if (block.finished) {
      if (const auto* text = std::get_if<core::ContentBlock::Text>(&block.finished->value)) out += text->text;
      if (const auto* thought = std::get_if<core::ContentBlock::Thinking>(&block.finished->value)) out += thought->text;
    }
    if (block.streaming) out += block.streaming->text;
  };
  if (key.tag == CardKeyTag::StreamingRange) {
    const auto first = std::find_if(blocks.begin(), blocks.end(), [&](const InFlightBlock& b) { return b.index == key.value32; });
    if (first == blocks.end()) return std::nullopt;
    for (auto it = first; it != blocks.end() && it->block_class == first->block_class; ++it) append(*it);
    return backing(std::move(out));
  }
  if (key.tag != CardKeyTag::Unanchored) return std::nullopt;
  for (const InFlightBlock& block : blocks) {
    if (block.block_class == 0) append(block);
  }
  return backing(std::move(out));
}

}  // namespace

// --- Ranges and text of wrapped lines ------------------------------------------------------------

std::string row_text(const tui_text::WrappedRow& line) {
  std::string out;
  for (const tk::Span& span : line.spans) out += span.content;
  return out;
}

std::size_t row_length(const tui_text::WrappedRow& line) {
  std::size_t n = 0;
  for (const tk::Span& span : line.spans) n += char_count(span.content);
  return n;
}

std::string line_char_range_text(const tui_text::WrappedRow& line, std::size_t start, std::size_t end) {
  if (start >= end) return {};
  const std::string text = row_text(line);
  const std::size_t from = byte_of_char(text, start);
  return text.substr(from, byte_of_char(text, end) - from);
}

std::size_t char_index_at_width(const tui_text::WrappedRow& line, std::size_t columns) {
  const std::string text = row_text(line);
  std::size_t width = 0, index = 0;
  for (std::size_t at = 0; at < text.size(); ++index) {
    const tk::DecodedChar c = tk::decode_char(text, at);
    width += static_cast<std::size_t>(std::max(tk::char_width(c.code_point), 0));
    if (width > columns) break;
    at += std::max<std::uint8_t>(c.length, 1);
  }
  return index;
}

std::pair<std::size_t, std::size_t> char_range_columns(const tui_text::WrappedRow& line, std::size_t start,
                                                       std::size_t end) {
  const std::string text = row_text(line);
  const std::size_t from = byte_of_char(text, start), to = byte_of_char(text, std::max(start, end));
  const std::size_t left = tk::str_width(std::string_view(text).substr(0, from));
  std::size_t right = left + tk::str_width(std::string_view(text).substr(from, to - from));
  if (end > start && right == left) ++right;  // a selected zero-width character still shows
  return {left, right};
}

std::vector<SelectionRange> selection_ranges(std::uint32_t anchor_line, std::uint32_t anchor_column,
                                             std::uint32_t focus_line, std::uint32_t focus_column,
                                             std::span<const tui_text::WrappedRow> lines) {
  std::vector<SelectionRange> out;
  std::pair<std::uint32_t, std::uint32_t> start{anchor_line, anchor_column}, end{focus_line, focus_column};
  if (start == end) return out;
  if (end < start) std::swap(start, end);
  for (std::uint64_t i = start.first; i <= end.first && i < lines.size(); ++i) {
    const std::size_t n = row_length(lines[static_cast<std::size_t>(i)]);
    const std::size_t from = i == start.first ? std::min<std::size_t>(start.second, n) : 0;
    const std::size_t to = i == end.first ? std::min<std::size_t>(end.second, n) : n;
    const bool inner_blank = n == 0 && i > start.first && i < end.first;
    if (from < to || inner_blank) out.push_back(SelectionRange{i, inner_blank ? 0 : from, inner_blank ? 0 : to});
  }
  return out;
}

std::vector<SelectionRange> card_selection_ranges(const ConversationView* view, const CardKey& key,
                                                  std::span<const tui_text::WrappedRow> lines) {
  if (!view || !view->selection || !*view->selection) return {};
  const TextSelection& s = **view->selection;
  if (s.card != key) return {};
  return selection_ranges(s.anchor_line, s.anchor_column, s.focus_line, s.focus_column, lines);
}

std::string join_selected_pieces(std::span<const SelectedPiece> pieces) {
  std::string out;
  const tui_text::WrappedRow* previous = nullptr;
  for (const SelectedPiece& piece : pieces) {
    const bool same_source = previous && piece.line && previous->source_line == piece.line->source_line &&
                             piece.line->start_char > 0;
    if (!previous) {
      out += piece.text;
    } else if (same_source) {
      out += ' ';
      out += trim_leading_spaces(piece.text);
    } else {
      out += '\n';
      out += piece.text;
    }
    previous = piece.line;
  }
  return out;
}

std::string selection_text(std::span<const SelectionRange> ranges, std::span<const tui_text::WrappedRow> lines) {
  std::vector<SelectedPiece> pieces;
  pieces.reserve(ranges.size());
  for (const SelectionRange& range : ranges) {
    if (range.line >= lines.size()) continue;
    const tui_text::WrappedRow& line = lines[static_cast<std::size_t>(range.line)];
    const std::size_t from = std::max<std::size_t>(range.start, line.aux);
    pieces.push_back(SelectedPiece{line_char_range_text(line, from, range.end), &line});
  }
  return join_selected_pieces(pieces);
}

// --- Mouse positions -----------------------------------------------------------------------------

std::shared_ptr<const tui_text::CachedBody> cached_card_body(const AppState& state, const CardKey& key) {
  const auto wrap_key = state.viewport.card_wrap_keys.find(key);
  if (wrap_key == state.viewport.card_wrap_keys.end()) return nullptr;
  const auto body = state.viewport.wrapped_body_cache.find(wrap_key->second);
  return body == state.viewport.wrapped_body_cache.end() ? nullptr : body->second;
}

std::optional<SelectionPoint> selection_point_in_card(const AppState& state, const LayoutHitMap::Region& region,
                                                      std::uint16_t column, std::uint16_t row, const CardKey& key) {
  if (region.target.kind != HitTargetKind::Card || region.target.card != key || row < region.rect.y) return std::nullopt;
  const std::int64_t line = region.target.body_line + (row - region.rect.y);
  if (line < 0) return std::nullopt;
  const std::shared_ptr<const tui_text::CachedBody> body = cached_card_body(state, key);
  if (!body || static_cast<std::uint64_t>(line) >= body->rows.size()) return std::nullopt;
  const tui_text::WrappedRow& wrapped = body->rows[static_cast<std::size_t>(line)];
  const std::uint32_t left = std::uint32_t{region.rect.x} + region.target.first;
  const std::size_t width = tk::str_width(row_text(wrapped));
  const std::size_t display = std::min<std::size_t>(column > left ? column - left : 0, width);
  return SelectionPoint{static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(char_index_at_width(wrapped, display))};
}

std::optional<SelectionPoint> selection_point(const AppState& state, const LayoutHitMap& hit_map, std::uint16_t column,
                                              std::uint16_t row, const CardKey& key) {
  const auto& regions = hit_map.regions();
  const auto contains_row = [](const tk::Rect& r, std::uint32_t y) { return y >= r.y && y < std::uint32_t{r.y} + r.height; };
  // A card under the pointer (a link drawn over it still belongs to it).
  for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
    const tk::Rect& r = it->rect;
    if (it->target.kind != HitTargetKind::Card || !contains_row(r, row) || column < r.x ||
        column >= std::uint32_t{r.x} + r.width) {
      continue;
    }
    return selection_point_in_card(state, *it, column, row, key);
  }
  const LayoutHitMap::Region* conversation = nullptr;
  for (auto it = regions.rbegin(); it != regions.rend() && !conversation; ++it) {
    if (it->target.kind == HitTargetKind::Conversation) conversation = &*it;
  }
  if (!conversation || conversation->rect.height == 0) return std::nullopt;
  const std::uint16_t top = conversation->rect.y;
  const std::uint16_t bottom = static_cast<std::uint16_t>(top + conversation->rect.height - 1);
  const bool above = row <= top;
  if (!above && row < bottom) return std::nullopt;
  const std::uint16_t edge = above ? top : bottom;
  for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
    if (it->target.kind != HitTargetKind::Card || it->target.card != key || it->rect.height == 0) continue;
    const std::int32_t first = it->rect.y, last = std::int32_t{it->rect.y} + it->rect.height - 1;
    // The card's row nearest the edge: the edge row itself when the card covers it, else the
    // card's own last (or first) visible row, as when the card ends above the bottom or the
    // jump bar holds the surface's last row.
    const std::int32_t start = above ? std::max<std::int32_t>(edge, first) : std::min<std::int32_t>(edge, last);
    for (std::int32_t y = start; y >= first && y <= last; y += above ? 1 : -1) {
      if (auto point = selection_point_in_card(state, *it, column, static_cast<std::uint16_t>(y), key)) return point;
    }
  }
  return std::nullopt;
}

std::optional<SelectionPoint> pane_selection_point(const AppState& state, TakeoverPane pane, tk::Rect region,
                                                   std::uint16_t column, std::uint16_t row, std::uint32_t offset) {
  if (!state.interrogative_takeover || row < region.y) return std::nullopt;
  const std::span<const tui_text::WrappedRow> lines = state.interrogative_takeover->pane_rows(pane);
  const std::uint64_t line = std::uint64_t{offset} + (row - region.y);
  if (line >= lines.size()) return std::nullopt;
  const tui_text::WrappedRow& wrapped = lines[static_cast<std::size_t>(line)];
  const std::size_t columns = std::min<std::size_t>(column > region.x ? column - region.x : 0,
                                                    tk::str_width(row_text(wrapped)));
  return SelectionPoint{static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(char_index_at_width(wrapped, columns))};
}

std::optional<std::string> pane_selected_text(const AppState& state) {
  if (!state.interrogative_takeover || !state.interrogative_takeover->pane_selection()) return std::nullopt;
  const PaneSelection& s = *state.interrogative_takeover->pane_selection();
  const std::span<const tui_text::WrappedRow> rows = state.interrogative_takeover->pane_rows(s.pane);
  const std::vector<SelectionRange> ranges = selection_ranges(s.anchor_line, s.anchor_column, s.focus_line, s.focus_column, rows);
  std::string text;
  if (s.pane == TakeoverPane::question) {
    // The question views wrap at any character, dropping nothing at a break: the rows of one
    // line join back as they are.
    const tui_text::WrappedRow* previous = nullptr;
    for (const SelectionRange& range : ranges) {
      const tui_text::WrappedRow& row = rows[static_cast<std::size_t>(range.line)];
      if (previous && previous->source_line != row.source_line) text += '\n';
      text += line_char_range_text(row, std::max<std::size_t>(range.start, row.aux), range.end);
      previous = &row;
    }
  } else {
    text = selection_text(ranges, rows);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> selected_text(const AppState& state) {
  if (state.text_selection) {
    const TextSelection& s = *state.text_selection;
    if (const std::shared_ptr<const tui_text::CachedBody> body = cached_card_body(state, s.card)) {
      const std::vector<SelectionRange> ranges =
          selection_ranges(s.anchor_line, s.anchor_column, s.focus_line, s.focus_column, body->rows);
      std::string text = selection_text(ranges, body->rows);
      if (!text.empty()) return text;
    }
  }
  return pane_selected_text(state);
}

// --- Tool calls ----------------------------------------------------------------------------------

std::string tool_copy_title(std::string_view tool_name, const std::optional<std::string>& input) {
  if (std::optional<std::string> command = shell_command(tool_name, input)) return fmt::format("{} {}", tool_name, *command);
  return std::string(tool_name);
}

std::optional<ToolResultText> find_tool_result_text(std::span<const ConversationEntry> entries,
                                                    std::optional<std::uint64_t> after, std::string_view call_id) {
  if (after && *after >= entries.size()) return std::nullopt;
  for (std::size_t i = after ? static_cast<std::size_t>(*after) + 1 : 0; i < entries.size(); ++i) {
    const auto* result = entries[i].get_if<entry::ToolResult>();
    if (!result || result->call_id != call_id) continue;
    const bool plain_text = !result->display || (std::holds_alternative<core::ToolResultContent>(result->display->value) &&
                                                 std::get<core::ToolResultContent>(result->display->value).value.index() ==
                                                     core::ToolResultContent::kText);
    if (plain_text && result->output.empty() && !result->has_content) continue;  // nothing to show yet
    ToolResultText out;
    out.is_error = result->is_error;
    if (plain_text) {
      out.text = result->output;
    } else {
      out.display = &*result->display;
    }
    return out;
  }
  return std::nullopt;
}

std::string tool_copy_text(std::string_view tool_name, const std::optional<std::string>& input,
                           const std::optional<ToolResultText>& result) {
  std::string out = fmt::format("{} {}", result && result->is_error ? "error" : "ok", tool_copy_title(tool_name, input));
  std::string body;
  if (result && result->text) {
    const std::optional<std::string> command = shell_command(tool_name, input);
    body = command ? fmt::format("{}\n\n{}", *command, *result->text) : std::string(*result->text);
  } else if (result && result->display) {
    body = tool_output_copy_text(*result->display);
  }
  if (!body.empty()) {
    out += '\n';
    out += body;
  }
  return out;
}

std::string text_blocks_text(std::span<const core::ContentBlock> blocks) {
  std::string out;
  for (const core::ContentBlock& b : blocks) {
    if (const auto* text = std::get_if<core::ContentBlock::Text>(&b.value)) out += text->text;
  }
  return out;
}

// --- Backing text --------------------------------------------------------------------------------

std::optional<BackingText> card_backing_text(const ConversationView& view, const CardKey& key, DeriveOptions options) {
  if (key.is_none()) return std::nullopt;
  if (static_cast<CardKind>(key.kind) == CardKind::InFlightResponse) return streaming_backing_text(view, key);
  if (key.tag != CardKeyTag::Entry && key.tag != CardKeyTag::EntryRange && key.tag != CardKeyTag::ToolGroup) {
    return std::nullopt;
  }
  return entry_backing_text(view, key, options);
}

std::optional<BackingText> focused_card_backing_text(const AppState& state, DeriveOptions options) {
  if (!state.navigation_active || !state.navigation_selected) return std::nullopt;
  return card_backing_text(ConversationView::from_app_state(state), *state.navigation_selected, options);
}

}  // namespace ow::cli::tui
