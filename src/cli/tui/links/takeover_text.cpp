#include "cli/tui/links/takeover_text.hpp"

#include <algorithm>

#include "base/text_space.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "core/event/daemon_event.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_text/wrap/plain.hpp"
#include "core/wire/ask_user_question.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

namespace {

std::uint16_t clamp_u16(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, 65535)); }

}  // namespace

std::vector<std::string> wrap_plain_lines(std::string_view text, std::uint16_t width) {
  const std::uint16_t w = std::max<std::uint16_t>(width, 1);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    auto rows = line.empty() ? std::vector<std::string>{} : tui_text::wrap_plain(line, "", w);
    if (rows.empty()) rows.emplace_back();
    for (auto& r : rows) out.push_back(std::move(r));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

void draw_line_at(tk::Buffer& buffer, tk::Rect rect, std::uint16_t row, const tk::Style& style, std::string_view text) {
  if (row < rect.y || row >= rect.bottom() || rect.width == 0) return;
  buffer.set_stringn(rect.x, row, text, rect.width, style);
}

void render_footer_hints(tk::Rect rect, tk::Buffer& buffer, const tui_theme::Theme& theme, const std::vector<KeyHint>& hints) {
  if (rect.is_empty()) return;
  buffer.set_line(rect.x, static_cast<std::uint16_t>(rect.bottom() - 1), key_hint_line(hints, rect.width, 0, theme),
                  rect.width);
}

std::uint16_t draw_prefixed_wrapped(tk::Buffer& buffer, tk::Rect rect, const PrefixedWrapped& r) {
  std::uint16_t row = r.start_row;
  const auto lines = wrap_plain_lines(r.text, r.wrap_width);
  for (std::size_t i = 0; i < lines.size() && row < r.end_row; ++i) {
    const std::string text = std::string(i == 0 ? r.first_prefix : r.continuation_prefix) + lines[i];
    draw_line_at(buffer, rect, row, r.style, text);
    ++row;
  }
  return row;
}

void render_scrolled_lines(const std::vector<tk::Line>& lines, std::size_t scroll, tk::Rect rect, tk::Buffer& buffer,
                           const tui_theme::Theme& theme) {
  if (rect.is_empty()) return;
  tk::Paragraph p;
  for (std::size_t i = std::min(scroll, lines.size()); i < lines.size() && p.text.lines.size() < rect.height; ++i)
    p.text.lines.push_back(lines[i]);
  p.render(rect, buffer);
  render_scrollbar(rect, lines.size(), scroll, rect.height, buffer, theme);
}

std::optional<tk::Rect> answer_editor_block(PromptInput& editor, bool focused, std::string_view label, tk::Rect rect,
                                           tk::Buffer& buffer, const tui_theme::Theme& theme, std::uint16_t start_row,
                                           std::uint16_t end_row) {
  tk::Style style = theme.to_style(focused ? ThemeToken::ask_user_question_chrome : ThemeToken::dim);
  if (focused) style.add_modifier.insert(tk::Modifier::kBold);
  draw_line_at(buffer, rect, start_row, style, label);
  if (end_row <= start_row + 1) return std::nullopt;
  const auto height = std::min<std::uint16_t>(static_cast<std::uint16_t>(end_row - start_row - 1), 6);
  const tk::Rect box = tk::Rect{rect.x, static_cast<std::uint16_t>(start_row + 1), rect.width, height}.intersection(rect);
  if (box.is_empty()) return std::nullopt;
  editor.render_prompt_input_plain(box, buffer, theme, focused, {});
  return box;
}

std::optional<tk::Rect> render_custom_answer(const AskQuestionState& ask, AskQuestions questions, tk::Rect rect,
                                             tk::Buffer& buffer, const tui_theme::Theme& theme, AnswerPosition at) {
  PromptInput* editor = ask.drawn_custom_text(at.question);
  if (at.question >= questions.size() || editor == nullptr) return std::nullopt;
  const bool choices = question_has_custom_row(questions[at.question]);
  const bool focused = ask.custom_focused() && ask.current() == at.question && !ask.reviewing();
  auto box = answer_editor_block(*editor, focused, choices ? kCustomAnswerLabel : kAnswerTextLabel, rect, buffer, theme,
                                at.start_row, at.end_row);
  if (ask.current() == at.question) ask.answer_rect() = box;
  return box;
}

std::string option_text(const core::AskUserQuestionOption& option) {
  if (base::is_ascii_blank(option.description, base::kLineSpace)) return option.label;
  return option.label + " - " + option.description;
}

std::vector<std::string> option_rows(const core::AskUserQuestionOption& option, std::string_view marker,
                                     std::uint16_t width) {
  constexpr std::string_view indent = "      ";
  const std::uint16_t w = std::max<std::uint16_t>(width, 1);
  auto rows = tui_text::wrap_plain(tui_text::sanitize(std::string(marker) + " " + option_text(option)), indent, w);
  if (rows.empty()) rows.emplace_back();
  if (option.justification && !base::is_ascii_blank(*option.justification, base::kLineSpace)) {
    for (auto& r : tui_text::wrap_plain(std::string(indent) + tui_text::sanitize(*option.justification), indent, w))
      rows.push_back(std::move(r));
  }
  return rows;
}

std::uint16_t question_block_height(const core::AskUserQuestion& question, std::uint16_t width, std::uint16_t extra) {
  std::size_t rows = extra;
  for (const auto& option : question.options) rows += option_rows(option, "  [ ]", width).size();
  if (question_has_custom_row(question)) rows += 1;
  rows += question_text_lines(question, width).size() + 1;
  return clamp_u16(rows);
}

std::vector<std::string> question_text_lines(const core::AskUserQuestion& question, std::uint16_t width) {
  return wrap_plain_lines(question.question, width);
}

std::string number_key_label(std::size_t choices) {
  return choices > 1 ? "1-" + std::to_string(std::min<std::size_t>(choices, 9)) : "1";
}

std::uint16_t free_text_height(std::string_view text, std::optional<std::string_view> second, std::uint16_t width) {
  std::size_t rows = wrap_plain_lines(text, width).size();
  if (second && !base::is_ascii_blank(*second, base::kLineSpace)) rows += wrap_plain_lines(*second, width).size();
  return clamp_u16(rows);
}

InterrogativeShape interrogative_shape(const PendingInterrogative& pending) {
  InterrogativeShape shape;
  shape.kind = static_cast<InterrogativeShape::Kind>(pending.type);
  if (!pending.event) return shape;
  if (pending.event->get_if<core::DaemonEvent::AskUserQuestion>()) {
    shape.has_questions = true;
    return shape;
  }
  const auto* e = pending.event->get_if<core::DaemonEvent::Interrogative>();
  if (!e) return shape;
  shape.permission_details = e->permission_tool_call.has_value();
  shape.permission_second_part = e->permission_candidate_rule.has_value();
  shape.clarification_options = e->clarification_options ? e->clarification_options->size() : 0;
  if (e->interrogative_type == core::InterrogativeType::confirmation)
    shape.confirmation_lines = 1 + static_cast<std::size_t>(std::count(e->question.begin(), e->question.end(), '\n'));
  if (e->extension_context) {
    shape.capability_record = true;
    shape.capability_optional_part = e->extension_context->signature.has_value();
    shape.capability_count = e->extension_context->capabilities.size();
  }
  return shape;
}

InputHeightRequest interrogative_height_request(const std::optional<InterrogativeShape>& shape, bool collapsed) {
  if (!shape) return 1;
  if (shape->has_questions) return collapsed ? kHeightQuestionsCollapsed : kHeightExpanded;
  using Kind = InterrogativeShape::Kind;
  switch (shape->kind) {
    case Kind::permission:
      if (!shape->permission_details) return 3;
      return shape->permission_second_part ? 37 : 29;
    case Kind::clarification: {
      if (shape->clarification_options == 0) return 5;
      const std::size_t rows = shape->clarification_options + 3;
      return rows >= kHeightQuestionsCollapsed ? kHeightFull : static_cast<InputHeightRequest>(rows);
    }
    case Kind::capability: {
      if (!shape->capability_record) return 3;
      std::size_t rows = 6 + (shape->capability_optional_part ? 1 : 0);
      rows += shape->capability_count == 0 ? 1 : 2 * shape->capability_count;
      return clamp_u16(rows);
    }
    case Kind::plan_handoff: return collapsed ? kHeightPlanCollapsed : kHeightExpanded;
    case Kind::goal_proposal: return 12;
    // The title, the lines and the hints; past 24 rows the card is cut like any other.
    case Kind::confirmation: return static_cast<InputHeightRequest>(2 + std::min<std::size_t>(shape->confirmation_lines, 22));
    default: return 3;
  }
}

std::optional<tk::Rect> clarification_text_rect(tk::Rect area, std::uint16_t question_rows) {
  if (area.height < 2 || area.width == 0) return std::nullopt;
  question_rows = std::max<std::uint16_t>(question_rows, 1);
  const std::uint16_t last = static_cast<std::uint16_t>(area.height - 1);  // the hint row
  const std::uint16_t start =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(2u + question_rows, static_cast<std::uint32_t>(last - 1)));
  const std::uint32_t above = 3u + question_rows;
  const std::uint16_t room = area.height > above ? static_cast<std::uint16_t>(area.height - above) : 0;
  const auto rows = std::min<std::uint16_t>(static_cast<std::uint16_t>(last - start), room);
  if (rows == 0) return std::nullopt;
  return tk::Rect{area.x, static_cast<std::uint16_t>(area.y + start), area.width, rows};
}

namespace {

// The caret of an editor drawn in `box`, clamped to it.
std::optional<tk::Position> caret_in(const PromptInput& editor, std::optional<tk::Rect> box, tk::Rect area) {
  if (!box) return std::nullopt;
  // A rectangle from an earlier frame counts only inside this frame's takeover.
  box = box->intersection(area);
  if (box->is_empty()) return std::nullopt;
  const std::uint16_t text_width = box->width > 1 ? static_cast<std::uint16_t>(box->width - 1) : 1;
  const auto [row, col] = editor.visual_cursor(text_width);
  const std::size_t total = editor.visual_row_count(text_width);
  const std::size_t scroll = prompt_scroll_offset(total, box->height, row);
  const std::size_t y = std::min<std::size_t>(box->y + (row - std::min(row, scroll)), box->bottom() - 1);
  const std::size_t x = std::min<std::size_t>(box->x + col, box->right() - 1);
  return tk::Position{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)};
}

}  // namespace

std::optional<tk::Position> interrogative_cursor(const InterrogativeTakeover* takeover,
                                                 const PendingInterrogative* pending, tk::Rect area) {
  if (takeover == nullptr || pending == nullptr || area.is_empty()) return std::nullopt;
  const auto* questions = ask_questions(*pending);
  if (questions == nullptr) {
    // The plan's feedback while its editor is open, and a clarification's free text.
    const auto* e = pending->event ? pending->event->get_if<core::DaemonEvent::Interrogative>() : nullptr;
    const bool refusal = pending->type == core::InterrogativeType::plan_handoff && takeover->plan_refusal_editing();
    const bool free_text = pending->type == core::InterrogativeType::clarification &&
                           (e == nullptr || !e->clarification_options || e->clarification_options->empty());
    if (!refusal && !free_text) return std::nullopt;
    std::optional<tk::Rect> box = takeover->answer_rect();
    if (!box && free_text) box = clarification_text_rect(area);
    return caret_in(takeover->answer(), box, area);
  }
  const AskQuestionState& ask = takeover->ask();
  const std::size_t current = ask.current();
  if (ask.reviewing() || !ask.custom_focused() || current >= questions->size()) return std::nullopt;
  const PromptInput* editor = ask.custom_text(current);
  if (editor == nullptr) return std::nullopt;
  std::optional<tk::Rect> box = ask.answer_rect();
  if (!box) {
    // Before a first drawing: below the header and the question block, at most 6 rows.
    const std::uint16_t qw = static_cast<std::uint16_t>(std::clamp<int>(area.width - 8, 1, 120));
    const int top = area.y + 1 + question_block_height((*questions)[current], qw, 0);
    const int last = area.y + area.height - 1;  // the hint row
    if (top >= last) return std::nullopt;
    box = tk::Rect{area.x, static_cast<std::uint16_t>(top), area.width,
                   static_cast<std::uint16_t>(std::min(last - top, 6))};
  }
  return caret_in(*editor, box, area);
}

}  // namespace ow::cli::tui
