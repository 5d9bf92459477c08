#include "cli/tui/popups/rewind_picker.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/text_space.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/state/prompt_projection.hpp"
#include "cli/tui/surface/truncate.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

namespace {

constexpr std::string_view kQuestionTool = "ask_user_question";
constexpr std::size_t kPreviewChars = 48;
constexpr std::size_t kMaxPreviews = 3;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Controls other than the whitespace the callers fold away are dropped, then the rest passes
// the terminal's sanitiser.
std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && !is_space(c)) || u == 0x7f) continue;
    out.push_back(c);
  }
  return tui_text::sanitize(out);
}

// The first line, trimmed and cleaned.
std::string first_line_label(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end != std::string_view::npos) text = text.substr(0, end);
  return clean(std::string(base::trim_ascii(text)));
}

// The first `limit` characters (code points) of `text`, and whether more followed.
std::pair<std::string, bool> first_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return {std::string(text.substr(0, i)), true};
    ++chars;
  }
  return {std::string(text), false};
}

std::string first_block_text(const std::vector<core::ContentBlock>& blocks) {
  if (blocks.empty()) return {};
  return std::visit(
      [](const auto& b) -> std::string {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, core::ContentBlock::Text>) {
          return b.text;
        } else if constexpr (std::is_same_v<T, core::ContentBlock::ToolUse>) {
          return "[tool use block]";
        } else if constexpr (std::is_same_v<T, core::ContentBlock::Thinking>) {
          return "[thinking block]";
        } else if constexpr (std::is_same_v<T, core::ContentBlock::RedactedThinking>) {
          return "[redacted thinking block]";
        } else if constexpr (std::is_same_v<T, core::ContentBlock::OpenAiReasoningOpaque>) {
          return b.summary.empty() ? "[opaque reasoning block]" : b.summary;
        } else {
          return b.record.reasoning_text.empty() ? "[reasoning block]" : b.record.reasoning_text;
        }
      },
      blocks.front().value);
}

// What one entry adds to a summary: its counter (0 assistant, 1 tool, 2 compaction) and its
// preview, or nothing.
std::optional<std::pair<int, std::string>> summary_part(const ConversationEntry& card) {
  if (const auto* m = card.get_if<entry::AssistantMessage>()) return std::pair{0, "assistant: " + first_block_text(m->blocks)};
  if (const auto* e = card.get_if<entry::AssistantError>()) return std::pair{0, "assistant error: " + e->message};
  if (const auto* t = card.get_if<entry::ToolCall>()) return std::pair{1, "tool: " + t->tool_name};
  if (const auto* c = card.get_if<entry::CompactionMarker>()) return std::pair{2, "compaction: " + c->text};
  return std::nullopt;
}

int summary_counter(const ConversationEntry& card) {
  switch (card.kind()) {
    case EntryKind::AssistantMessage:
    case EntryKind::AssistantError:
      return 0;
    case EntryKind::ToolCall:
      return 1;
    case EntryKind::CompactionMarker:
      return 2;
    default:
      return -1;
  }
}

void count(RewindSummary& summary, int counter) {
  if (counter == 0) ++summary.assistant;
  if (counter == 1) ++summary.tool;
  if (counter == 2) ++summary.compaction;
}

// The running summary of the backward walk: the counts and the entries whose previews lead.
struct RunningSummary {
  std::uint64_t counts[3] = {0, 0, 0};
  std::array<std::size_t, kMaxPreviews> previews{};
  std::size_t preview_count = 0;

  void add(std::size_t index, int counter) {
    ++counts[counter];
    const std::size_t kept = std::min(preview_count, kMaxPreviews - 1);
    for (std::size_t k = kept; k > 0; --k) previews[k] = previews[k - 1];
    previews[0] = index;
    preview_count = kept + 1;
  }
  // Each card's preview is made once, however many entries show it.
  std::vector<std::optional<std::string>>* made = nullptr;

  RewindSummary materialise(const AppState& state) const {
    RewindSummary s;
    s.assistant = counts[0];
    s.tool = counts[1];
    s.compaction = counts[2];
    for (std::size_t k = 0; k < preview_count; ++k) {
      std::optional<std::string>& preview = (*made)[previews[k]];
      if (!preview) {
        auto part = summary_part(state.cards[previews[k]]);
        preview = part ? rewind_preview_text(part->second) : std::string();
      }
      s.previews.push_back(*preview);
    }
    return s;
  }
};

std::string question_label(const std::optional<std::string>& input) {
  if (!input) return "Question";
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(*input, ec);
  if (ec || !value.is_object()) return "Question";
  const auto* questions = value.as_object().if_contains("questions");
  if (!questions || !questions->is_array() || questions->as_array().empty()) return "Question";
  const boost::json::array& list = questions->as_array();
  const boost::json::value& first = list.front();
  if (!first.is_object()) return "Question";
  const auto* text = first.as_object().if_contains("question");
  if (!text || !text->is_string()) return "Question";
  std::string label = first_line_label(std::string_view(text->as_string()));
  if (list.size() > 1) label = fmt::format("{} (+{} more)", label, list.size() - 1);
  return label;
}

// "Facet switched from A to B." gives "facet switch: A → B".
std::optional<std::string> facet_switch_detail(std::string_view text) {
  constexpr std::string_view kFrom = "Facet switched from ";
  if (!text.starts_with(kFrom)) return std::nullopt;
  text.remove_prefix(kFrom.size());
  const std::size_t to = text.rfind(" to ");
  if (to == std::string_view::npos) return std::nullopt;
  std::string_view target = text.substr(to + 4);
  if (target.ends_with('.')) target.remove_suffix(1);
  return fmt::format("facet switch: {} → {}", clean(text.substr(0, to)), clean(target));
}

bool is_note(const ConversationEntry& card, NoteKind kind) {
  const auto* note = card.get_if<entry::SystemEvent>();
  return note && note->event_type == kind;
}

bool has_anchor_record(const AppState& state, std::size_t index) {
  return index < state.cards.size() && state.cards.history_item(index).has_value();
}

// A facet switch right after a run of model switches rewinds to before the earliest of them.
std::uint64_t facet_switch_anchor(const AppState& state, std::size_t index) {
  std::uint64_t anchor = rewind_anchor_of(state, index);
  for (std::size_t i = index; i-- > 0 && is_note(state.cards[i], NoteKind::model_switched);) {
    if (!has_anchor_record(state, i)) return rewind_anchor_of(state, index);
    anchor = rewind_anchor_of(state, i);
  }
  return anchor;
}

// A prompt card indexed under its own id: its prompt.
std::optional<core::PromptId> indexed_prompt(const AppState& state, std::size_t index) {
  const std::optional<CardId> id = state.cards.first_card_id(index);
  if (!id) return std::nullopt;
  return core::PromptId(*id);
}

std::string format_time(base::Timestamp t) {
  const std::time_t seconds = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string rewind_preview_text(std::string_view text) {
  std::string collapsed;
  collapsed.reserve(std::min(text.size(), kPreviewChars * 4 + 4));
  bool space = false;
  for (const char c : text) {
    if (is_space(c)) {
      space = !collapsed.empty();
      continue;
    }
    if (space) collapsed.push_back(' ');
    space = false;
    collapsed.push_back(c);
    if (collapsed.size() > kPreviewChars * 4 + 4) break;  // enough for 49 characters
  }
  const bool plain = std::ranges::all_of(collapsed, [](char c) { return c >= 0x20 && c < 0x7f; });
  auto [head, more] = first_chars(plain ? collapsed : clean(collapsed), kPreviewChars);
  if (more) head += "...";
  return head;
}

std::uint64_t rewind_anchor_of(const AppState& state, std::size_t index) {
  if (!has_anchor_record(state, index)) return 0;
  return state.cards.history_item(index)->index;
}

RewindSummary rewind_summary_from(const AppState& state, std::size_t first) {
  RewindSummary s;
  for (std::size_t i = first; i < state.cards.size(); ++i) {
    const int counter = summary_counter(state.cards[i]);
    if (counter < 0) continue;
    count(s, counter);
    if (s.previews.size() < kMaxPreviews) s.previews.push_back(rewind_preview_text(summary_part(state.cards[i])->second));
  }
  return s;
}

std::string rewind_age_text(std::int64_t seconds) {
  seconds = std::max<std::int64_t>(seconds, 0);
  const auto unit = [](std::int64_t n, std::string_view name) {
    return fmt::format("{} {}{} ago", n, name, n >= 2 ? "s" : "");
  };
  if (seconds < 60) return "just now";
  if (seconds < 3600) return unit(seconds / 60, "minute");
  if (seconds < 86'400) return unit(seconds / 3600, "hour");
  return unit(seconds / 86'400, "day");
}

std::string rewind_card_label(const AppState& state, std::size_t index) {
  if (index >= state.cards.size()) return {};
  const ConversationEntry& card = state.cards[index];
  // A prompt as the developer typed it: references read "@path", not the tags the daemon sees.
  if (const auto* prompt = card.get_if<entry::UserPrompt>()) return first_line_label(canonical_visible_prompt(prompt->text));
  if (const auto* call = card.get_if<entry::ToolCall>(); call && call->tool_name == kQuestionTool) {
    return question_label(call->input);
  }
  if (card.kind() == EntryKind::ContextClear || is_note(card, NoteKind::context_cleared)) return "Context cleared";
  if (const auto* marker = card.get_if<entry::CompactionMarker>()) {
    return marker->text.empty() ? "Compaction summary" : first_line_label(marker->text);
  }
  if (const auto* note = card.get_if<entry::SystemEvent>()) return first_line_label(note->text);
  return {};
}

namespace rewind_picker {

std::optional<RewindPickerState> from_app_state(const AppState& state) {
  const std::size_t n = state.cards.size();
  std::vector<RewindPickerEntry> entries;
  std::vector<std::optional<std::string>> previews(n);
  RunningSummary running;
  running.made = &previews;
  for (std::size_t i = n; i-- > 0;) {
    const ConversationEntry& card = state.cards[i];
    if (card.kind() == EntryKind::UserPrompt) {
      const std::optional<core::PromptId> prompt = indexed_prompt(state, i);
      if (!prompt) continue;
      RewindPickerEntry e;
      e.label = rewind_card_label(state, i);
      e.summary = running.materialise(state);
      e.target = *prompt;
      e.conversation_index = i;
      if (auto t = state.first_seen_at_by_id.find(prompt->uuid()); t != state.first_seen_at_by_id.end()) e.time = t->second;
      entries.push_back(std::move(e));
      continue;
    }
    if (const int counter = summary_counter(card); counter >= 0) running.add(i, counter);
    if (!has_anchor_record(state, i)) continue;
    RewindPickerEntry e;
    if (const auto* call = card.get_if<entry::ToolCall>()) {
      if (call->tool_name != kQuestionTool) continue;
      e.reask = true;
      e.anchor = rewind_anchor_of(state, i);
      e.label = question_label(call->input);
    } else if (is_note(card, NoteKind::facet_switched)) {
      const std::string& text = card.get_if<entry::SystemEvent>()->text;
      e.anchor = facet_switch_anchor(state, i);
      e.label = first_line_label(text);
      e.detail = facet_switch_detail(text);
    } else if (card.kind() == EntryKind::ContextClear || is_note(card, NoteKind::context_cleared)) {
      e.anchor = rewind_anchor_of(state, i);
      e.label = "Context cleared";
    } else if (const auto* marker = card.get_if<entry::CompactionMarker>()) {
      e.anchor = rewind_anchor_of(state, i);
      e.label = marker->text.empty() ? "Compaction summary" : first_line_label(marker->text);
    } else {
      continue;
    }
    if (e.anchor == 0) continue;
    e.summary = running.materialise(state);
    e.target = e.anchor - 1;
    e.conversation_index = i;
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return std::nullopt;
  std::ranges::reverse(entries);
  RewindPickerState picker;
  picker.entries = std::move(entries);
  picker.selected = picker.entries.size() - 1;
  return picker;
}

RewindPickerKeyResult handle_key(RewindPickerState& picker, const tk::KeyEvent& key) {
  if (key.kind == tk::KeyEventKind::Release) return {};
  switch (key.code.kind()) {
    case tk::KeyCodeKind::Enter: {
      if (picker.entries.empty()) return {RewindPickerKey::close, std::nullopt};
      const RewindPickerEntry& e = picker.entries[std::min(picker.selected, picker.entries.size() - 1)];
      return {RewindPickerKey::selected, RewindPickerSelection{e.reask, e.anchor, e.detail, e.target, e.conversation_index}};
    }
    case tk::KeyCodeKind::Up:
      if (picker.selected == 0) return {};
      --picker.selected;
      return {RewindPickerKey::handled, std::nullopt};
    case tk::KeyCodeKind::Down:
      if (picker.selected + 1 >= picker.entries.size()) return {};
      ++picker.selected;
      return {RewindPickerKey::handled, std::nullopt};
    case tk::KeyCodeKind::Esc:
      return {RewindPickerKey::close, std::nullopt};
    default:
      return {};
  }
}

RewindSummary selected_summary(const RewindPickerState& picker) {
  if (picker.entries.empty()) return {};
  return picker.entries[std::min(picker.selected, picker.entries.size() - 1)].summary;
}

tk::Rect render(RewindPickerState& picker, tk::Rect window, tk::Buffer& buffer, const tui_theme::Theme& theme,
                base::Timestamp now) {
  clear_rect(buffer, window, theme.to_style(ThemeToken::floating_window_background));
  tk::Line footer{{tk::Span{"Enter ", theme.to_style(ThemeToken::accent)}, tk::Span{"rewind  ", theme.to_style(ThemeToken::muted)},
                   tk::Span{"Esc ", theme.to_style(ThemeToken::accent)}, tk::Span{"close", theme.to_style(ThemeToken::muted)}},
                  {},
                  std::nullopt};
  titled_block_with_footer("Rewind", theme, std::move(footer)).render(window, buffer);
  const tk::Rect content = window.inner(tk::Margin{1, 1});
  if (content.is_empty() || picker.entries.empty()) return window;
  const std::size_t per_page = std::max<std::size_t>(content.height / 3, 1);
  if (content.height >= 3) {
    if (picker.selected < picker.scroll) picker.scroll = picker.selected;
    if (picker.selected >= picker.scroll + per_page) picker.scroll = picker.selected + 1 - per_page;
  }
  picker.scroll = std::min(picker.scroll, picker.entries.size() - 1);
  std::vector<tk::Line> lines;
  const std::size_t label_width = content.width > 4 ? content.width - 4 : 0;
  const std::size_t last = std::min(picker.entries.size(), picker.scroll + per_page);
  for (std::size_t i = picker.scroll; i < last; ++i) {
    const RewindPickerEntry& e = picker.entries[i];
    const bool selected = i == picker.selected;
    lines.push_back(tk::Line{{selected ? tk::Span{"▶ ", theme.to_style(ThemeToken::accent)} : tk::Span{"  ", theme.to_style(ThemeToken::muted)},
                              tk::Span{truncate_with_ellipsis(e.label, label_width),
                                       theme.to_style(selected ? ThemeToken::accent : ThemeToken::body)}},
                             {},
                             std::nullopt});
    tk::Line time{{tk::Span{"   ", {}}}, {}, std::nullopt};
    if (e.time) {
      tk::Style style = theme.to_style(selected ? ThemeToken::accent : ThemeToken::muted);
      style.add_modifier = style.add_modifier | tk::Modifier::kItalic;
      time.spans.push_back(tk::Span{fmt::format("{}  ({})", format_time(*e.time), rewind_age_text(now.seconds - e.time->seconds)), style});
    }
    lines.push_back(std::move(time));
    if (i + 1 < last) lines.push_back(tk::Line{});
  }
  for (std::size_t row = 0; row < lines.size() && row < content.height; ++row)
    buffer.set_line(content.x, static_cast<std::uint16_t>(content.y + row), lines[row], content.width);
  // In rows: the chrome's bar spans as many rows as the viewport it is given.
  render_block_scrollbar(window, picker.entries.size() * 3, picker.scroll * 3, content.height, buffer, theme);
  return window;
}

}  // namespace rewind_picker

}  // namespace ow::cli::tui
