#include "cli/tui/interrogative_takeover/render_ask.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "cli/tui/interrogative_takeover/render.hpp"
#include "cli/tui/interrogative_takeover/render_rows.hpp"
#include "cli/tui/links/takeover_text.hpp"
#include "cli/tui/surface/truncate.hpp"
#include "tui_kit/unicode/width.hpp"
#include "tui_text/markdown/render.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui {

namespace {

using ::ow::tui::Buffer;
using ::ow::tui::Line;
using ::ow::tui::Modifier;
using ::ow::tui::Rect;
using ::ow::tui::Style;
using tui_theme::ThemeToken;

Style bold_render_ask(Style s) {
  s.add_modifier = s.add_modifier | Modifier::kBold;
  return s;
}

bool has_text(std::string_view s) { return !base::trim_unicode_whitespace(s).empty(); }


std::string marker(bool under_cursor, bool checked) {
  return std::string(under_cursor ? ">" : " ") + (checked ? " [x]" : " [ ]");
}

// The context as markdown, wrapped at the width; kept while the text and the width stay.
const std::vector<Line>& context_lines(const AskQuestionState& ask, std::string_view context, std::uint16_t width,
                                       const tui_theme::Theme& theme) {
  RenderCache& cache = ask.context_cache();
  const std::uint64_t key = std::hash<std::string_view>{}(context) ^ (std::uint64_t{width} << 48);
  if (cache.filled && cache.key == key && cache.width == width && ask.context_theme() == theme) return cache.styled;
  ask.context_theme() = theme;
  cache.styled.clear();
  cache.rows.clear();
  if (has_text(context)) {
    const std::string clean = tui_text::sanitize(context);
    const ::ow::tui::Text text = tui_text::render_markdown_for_width_with_math(clean, theme, width, false);
    cache.rows = tui_text::wrap_text(text, width);
    for (const auto& row : cache.rows) cache.styled.push_back(Line{row.spans, {}, {}});
  }
  cache.key = key;
  cache.width = width;
  cache.filled = true;
  return cache.styled;
}

void render_review(const AskQuestionState& ask, AskQuestions questions, Buffer& buffer, Rect area,
                   const tui_theme::Theme& theme, const config::TuiKeyboardConfig& keyboard) {
  const TakeoverRows rows{buffer, area, sat_sub(area.height, 1)};
  const Style chrome = bold_render_ask(theme.to_style(ThemeToken::ask_user_question_chrome));
  const Style body = theme.to_style(ThemeToken::body);
  rows.text(0, "Review answers", chrome);
  const auto answers = ask.answers(questions);
  std::uint16_t row = 2;
  for (std::size_t i = 0; i < questions.size() && row < rows.limit; ++i) {
    const core::AskUserQuestion& q = questions[i];
    std::string head = std::to_string(i + 1) + ". " + tui_text::sanitize(q.question);
    std::replace(head.begin(), head.end(), '\n', ' ');
    rows.text(row++, head, chrome);
    const auto& reply = answers[i];
    if (!reply.selected_option_ids.empty()) {
      std::string labels;
      for (std::size_t o = 0; o < q.options.size(); ++o) {
        if (std::find(reply.selected_option_ids.begin(), reply.selected_option_ids.end(), q.options[o].id) ==
            reply.selected_option_ids.end())
          continue;
        if (!labels.empty()) labels += ", ";
        labels += q.options[o].label;
      }
      rows.text(row++, "Selected: " + tui_text::sanitize(labels), body);
    }
    if (reply.free_text) {
      std::string custom = tui_text::sanitize(*reply.free_text);
      std::replace(custom.begin(), custom.end(), '\n', ' ');
      rows.text(row++, "Custom: " + custom, body);
    }
    if (reply.selected_option_ids.empty() && !reply.free_text) rows.text(row++, "No answer.", theme.to_style(ThemeToken::dim));
    ++row;
  }
  draw_takeover_hints(buffer, area,
                      {{{"interrogative-submit"}, "Submit"},
                       {{"interrogative-previous-question"}, "Edit Last"},
                       {{"interrogative-cancel"}, "Cancel"}},
                      keyboard, theme);
}

}  // namespace

void render_ask_form(const InterrogativeTakeover& takeover, const PendingInterrogative& pending, Buffer& buffer,
                     Rect area, const tui_theme::Theme& theme, const config::TuiKeyboardConfig& keyboard,
                     std::vector<LayoutHitMap::Region>& regions) {
  if (area.is_empty()) return;
  const AskQuestionState& ask = takeover.ask();
  ask.answer_rect().reset();
  const auto* list = ask_questions(pending);
  const AskQuestions questions = list ? AskQuestions(*list) : AskQuestions{};
  const std::uint16_t w = area.width, h = area.height;
  const Style body = theme.to_style(ThemeToken::body);
  const Style chrome = bold_render_ask(theme.to_style(ThemeToken::ask_user_question_chrome));
  const Style accent = theme.to_style(ThemeToken::accent);
  const TakeoverRows all{buffer, area, h};
  if (questions.empty() || ask.count() != questions.size() || ask.current() >= questions.size()) {
    all.text(0, "Question requested", theme.to_style(ThemeToken::warning));
    all.text(1, questions.empty() ? "Missing question payload." : "Invalid question focus.", body);
    return;
  }
  if (ask.reviewing()) {
    render_review(ask, questions, buffer, area, theme, keyboard);
    return;
  }
  const std::size_t current = ask.current();
  const core::AskUserQuestion& q = questions[current];

  // Header, with the context toggle's key and arrow at the right.
  const std::string toggle = command_key_label("toggle-sidebar", keyboard);
  const std::string hint = toggle.empty() ? std::string() : "[" + toggle + "] ";
  const auto hint_width = static_cast<std::uint16_t>(::ow::tui::str_width(hint));
  const std::uint16_t title_width = sat_sub(w, static_cast<std::uint32_t>(hint_width) + 1);
  all.text(0, truncate_with_ellipsis("Question " + std::to_string(current + 1) + " of " + std::to_string(questions.size()),
                                     title_width),
           chrome);
  if (w > hint_width) all.text(0, hint, accent, sat_sub(w, static_cast<std::uint32_t>(hint_width) + 1));
  all.text(0, ask.context_collapsed() ? "▲" : "▼", accent, static_cast<std::uint16_t>(w - 1));
  // A click on the rule above the form, or on the hint and its arrow, shows or hides the context.
  const HitTarget toggle_target{HitTargetKind::InterrogativeContextToggle};
  if (area.y > 0) regions.push_back({toggle_target, Rect{area.x, static_cast<std::uint16_t>(area.y - 1), w, 1}});
  const std::uint16_t hint_x = w > hint_width ? sat_sub(w, static_cast<std::uint32_t>(hint_width) + 1) : sat_sub(w, 1);
  regions.push_back({toggle_target, Rect{static_cast<std::uint16_t>(area.x + hint_x), area.y, sat_sub(w, hint_x), 1}});

  // The validation message sits on the row above the hints and takes that row from the form.
  std::uint16_t R = sat_sub(h, 1);
  if (const auto& message = ask.validation()) {
    std::string key = command_key_label("interrogative-next-question", keyboard);
    if (key.empty()) key = "Right";
    std::string text = *message;
    if (const auto at = text.find("{skip_key}"); at != std::string::npos) text.replace(at, 10, "[" + key + "]");
    if (h >= 2) all.text(static_cast<std::uint16_t>(h - 2), text, theme.to_style(ThemeToken::warning));
    R = sat_sub(R, 1);
  }
  const TakeoverRows rows{buffer, area, R};

  const std::uint16_t tw = w < 9 ? 1 : std::min<std::uint16_t>(static_cast<std::uint16_t>(w - 8), 120);
  const std::uint16_t qw = std::max<std::uint16_t>(std::min<std::uint16_t>(w, 120), 1);
  const std::uint16_t cw = std::max<std::uint16_t>(static_cast<std::uint16_t>(qw - 1), 1);
  const bool text_like = question_is_text_like(q);
  const bool custom_row = question_has_custom_row(q);
  const bool editor_shown = text_like || ask.custom_armed(current);
  const std::uint16_t B = question_block_height(q, tw, editor_shown ? 4 : 0);
  const auto question_lines = question_text_lines(q, qw);
  const auto Q = static_cast<std::uint16_t>(std::min<std::size_t>(question_lines.size(), 65535));

  // The context block at the top, scrolled; it gives its rows to the question below.
  std::uint16_t E = 1;
  bool context_shown = false;
  if (!ask.context_collapsed()) {
    const auto& lines = context_lines(ask, q.context.value_or(""), cw, theme);
    if (!lines.empty()) {
      context_shown = true;
      const std::uint16_t start = R >= 20 ? 2 : 1;
      const std::uint16_t S = R >= 20 ? 2 : 0;
      std::uint32_t viewport = sat_sub(sat_sub(sat_sub(sat_sub(R, B), Q), 1), S);
      viewport = std::clamp<std::uint32_t>(viewport, 1, static_cast<std::uint32_t>(lines.size()));
      ScrollTriple t = *ask.context_scroll(current);
      t.content = static_cast<std::uint32_t>(lines.size());
      t.viewport = viewport;
      t.offset = std::min(t.offset, t.content - t.viewport);
      ask.set_context_scroll(current, t);
      std::uint16_t drawn = 0;
      for (std::uint32_t i = 0; i < viewport && start + i < R; ++i, ++drawn) {
        buffer.set_line(area.x, static_cast<std::uint16_t>(area.y + start + i), lines[t.offset + i], cw);
      }
      if (drawn > 0) {
        const auto top = static_cast<std::uint16_t>(area.y + start);
        render_takeover_scrollbar(buffer, Rect{area.x, top, qw, drawn}, t.content, t.offset, t.viewport, theme);
        const Rect text{area.x, top, cw, drawn};
        highlight_pane_selection(buffer, text, takeover, TakeoverPane::context, t.offset, theme);
        regions.push_back({HitTarget{HitTargetKind::InterrogativeContext, t.offset,
                                     static_cast<std::uint32_t>(TakeoverPane::context)},
                           text});
        if (t.content > t.viewport) {
          // The track is the drawn rows; the drag maps a row over them.
          regions.push_back({HitTarget{HitTargetKind::InterrogativeContextScrollbar, top, drawn},
                             Rect{static_cast<std::uint16_t>(area.x + qw - 1), top, 1, drawn}});
        }
      }
      E = static_cast<std::uint16_t>(start + drawn);
    }
  } else {
    ask.context_cache() = RenderCache{};
  }

  // The question and its options sit low in the area, under the context.
  std::uint16_t row = std::max<std::uint16_t>(sat_sub(sat_sub(R, B), Q), E);
  const Style question_style = context_shown && R >= 20 ? bold_render_ask(body) : body;
  for (const auto& line : question_lines) {
    if (!rows.text(row, tui_text::sanitize(line), question_style)) break;
    ++row;
  }
  const std::uint32_t cursor = ask.cursor(current);
  const bool focused = ask.custom_focused();
  for (std::size_t o = 0; o < q.options.size() && row < R; ++o) {
    const bool under = !focused && cursor == o;
    const Style style = under ? chrome : body;
    for (const auto& text : option_rows(q.options[o], marker(under, ask.selected(current, o)), tw)) {
      if (!rows.text(row, text, style)) break;
      ++row;
    }
  }
  const auto absolute = [&](std::uint16_t r) { return static_cast<std::uint16_t>(area.y + r); };
  if (text_like) {
    if (row < R) render_custom_answer(ask, questions, area, buffer, theme, {current, absolute(row), absolute(R)});
  } else if (custom_row && row < R) {
    const bool under = cursor >= q.options.size();
    rows.text(row, marker(under, ask.custom_armed(current)) + " Custom answer", under && !focused ? chrome : body);
    ++row;
    if (ask.custom_armed(current) && row < R) {
      render_custom_answer(ask, questions, area, buffer, theme, {current, absolute(row), absolute(R)});
    }
  }

  std::vector<TakeoverHint> hints{
      {{"interrogative-select-previous", "interrogative-select-next"}, "Select"},
      {{"interrogative-toggle"}, "Toggle"},
      {{"interrogative-next"}, "Next/Review"},
  };
  const bool last = current + 1 >= questions.size();
  if (focused) {
    hints.push_back(last ? TakeoverHint{{"interrogative-previous-question-when-focused"}, "Question"}
                         : TakeoverHint{{"interrogative-previous-question-when-focused",
                                         "interrogative-next-question-when-focused"},
                                        "Question"});
  } else {
    hints.push_back(last ? TakeoverHint{{"interrogative-previous-question"}, "Question"}
                         : TakeoverHint{{"interrogative-previous-question", "interrogative-next-question"}, "Question"});
  }
  if (custom_row) hints.push_back({{"interrogative-edit-custom"}, "Edit Custom"});
  if (context_shown) {
    hints.push_back({{"interrogative-scroll-up", "interrogative-scroll-down"}, "Scroll"});
    hints.push_back({{"interrogative-copy"}, "Copy Explanation"});
  }
  hints.push_back({{"interrogative-cancel"}, "Cancel"});
  draw_takeover_hints(buffer, area, hints, keyboard, theme);
}

}  // namespace ow::cli::tui
