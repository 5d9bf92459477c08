#include "cli/tui/interrogative_takeover/render.hpp"

// gcc 12 reports false bounds warnings inside std::string's copies here once the precompiled
// headers change what it inlines.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/interrogative_takeover/permission_choices.hpp"
#include "cli/tui/interrogative_takeover/question_body.hpp"
#include "cli/tui/interrogative_takeover/render_ask.hpp"
#include "cli/tui/interrogative_takeover/render_plan.hpp"
#include "cli/tui/interrogative_takeover/render_rows.hpp"
#include "cli/tui/links/takeover_text.hpp"
#include "base/utf8.hpp"
#include "tui_text/markdown/render.hpp"
#include "tui_text/wrap/wrap.hpp"
#include "cli/tui/surface/selection.hpp"
#include "cli/tui/surface/truncate.hpp"
#include "config/tui.hpp"
#include "tui_kit/soft_wrap.hpp"
#include "tui_kit/unicode/width.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::tui {

namespace {

using ::ow::tui::Buffer;
using ::ow::tui::Line;
using ::ow::tui::Modifier;
using ::ow::tui::Rect;
using ::ow::tui::Span;
using ::ow::tui::Style;
using tui_theme::ThemeToken;
using Mode = core::PermissionMonitorMode;

Style theme_style(const tui_theme::Theme& theme, ThemeToken token) { return theme.to_style(token); }

Style bold(Style s) {
  s.add_modifier = s.add_modifier | Modifier::kBold;
  return s;
}

// Writes one row of the area, cut to its width; rows at or past `limit` are not drawn.
struct Rows {
  Buffer& buffer;
  Rect area;
  std::uint16_t limit;  // the first row (relative) that is not drawn
  bool text(std::uint16_t row, std::string_view s, const Style& style) const {
    if (row >= limit || row >= area.height) return false;
    buffer.set_stringn(area.x, static_cast<std::uint16_t>(area.y + row), s, area.width, style);
    return true;
  }
  bool line(std::uint16_t row, const Line& l) const {
    if (row >= limit || row >= area.height) return false;
    buffer.set_line(area.x, static_cast<std::uint16_t>(area.y + row), l, area.width);
    return true;
  }
};

using Hint = TakeoverHint;

// The key hint line: "[Up]/[Down] Select  [Enter] Submit"; only the first hint when the whole
// line does not fit in the width less four columns.
Line hint_line(const std::vector<Hint>& hints, const config::TuiKeyboardConfig& keyboard,
               const tui_theme::Theme& theme, std::uint16_t width) {
  std::vector<Line> each;
  std::size_t total = 0;
  for (const Hint& h : hints) {
    Line l;
    bool first = true;
    if (h.commands.empty() && !h.key.empty()) l.spans.push_back(Span{"[" + h.key + "]", theme.to_style(ThemeToken::accent)});
    for (std::string_view command : h.commands) {
      const std::string label = command_key_label(command, keyboard);
      if (!first) l.spans.push_back(Span{"/", theme.to_style(ThemeToken::muted)});
      first = false;
      l.spans.push_back(Span{"[" + label + "]", theme.to_style(ThemeToken::accent)});
    }
    l.spans.push_back(Span{" ", Style{}});
    l.spans.push_back(Span{std::string(h.label), theme.to_style(ThemeToken::muted)});
    total += l.width();
    each.push_back(std::move(l));
  }
  if (each.empty()) return Line{};
  total += 2 * (each.size() - 1);
  if (total + 4 > width) return std::move(each.front());
  Line out;
  for (std::size_t i = 0; i < each.size(); ++i) {
    if (i > 0) out.spans.push_back(Span{"  ", Style{}});
    for (auto& s : each[i].spans) out.spans.push_back(std::move(s));
  }
  return out;
}

void draw_hints(Buffer& buffer, Rect area, const std::vector<Hint>& hints, const config::TuiKeyboardConfig& keyboard,
                const tui_theme::Theme& theme) {
  if (area.height == 0) return;
  buffer.set_line(area.x, static_cast<std::uint16_t>(area.bottom() - 1), hint_line(hints, keyboard, theme, area.width),
                  area.width);
}

std::string one_row(std::string_view text, std::uint16_t width) {
  std::string flat = tui_text::sanitize(text);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  std::replace(flat.begin(), flat.end(), '\t', ' ');
  return truncate_with_ellipsis(flat, width);
}

// Wrapped lines of a sanitized text, kept in the cache while the width stays; the text is
// built only on a miss (a preview may hold a whole script).
template <class Source>
const std::vector<std::string>& wrapped(RenderCache& cache, std::uint16_t width, const Source& source) {
  if (cache.filled && cache.width == width) return cache.lines;
  cache.lines.clear();
  const std::string clean = tui_text::sanitize(source());
  std::size_t start = 0;
  while (start <= clean.size()) {
    std::size_t end = clean.find('\n', start);
    if (end == std::string::npos) end = clean.size();
    for (auto& row : ::ow::tui::wrap_lines_for_width(std::string_view(clean).substr(start, end - start), width)) {
      cache.lines.push_back(std::move(row));
    }
    start = end + 1;
  }
  cache.width = width;
  cache.filled = true;
  return cache.lines;
}

// A fenced code block rendered by the markdown renderer (the fences become code in its style,
// highlighted by the language tag) and wrapped, kept in the cache while the width and the theme
// stay; the source is built only on a miss (a preview may hold a whole script).
template <class Source>
const std::vector<Line>& rendered_code(RenderCache& cache, std::uint16_t width, std::uint64_t theme_generation,
                                       const tui_theme::Theme& theme, const Source& source) {
  if (cache.filled && cache.width == width && cache.key == theme_generation) return cache.styled;
  cache.styled.clear();
  cache.lines.clear();
  const std::string clean = tui_text::sanitize(source());
  const ::ow::tui::Text rendered = tui_text::render_markdown_for_width_with_math(clean, theme, width, false);
  for (auto& row : tui_text::wrap_text(rendered, width)) cache.styled.push_back(Line{std::move(row.spans), {}, {}});
  cache.key = theme_generation;
  cache.width = width;
  cache.filled = true;
  return cache.styled;
}

// A scrolled block of rendered lines in `rect`; returns the triple it measured.
ScrollTriple draw_rendered_block(Buffer& buffer, Rect rect, const std::vector<Line>& lines, std::uint32_t offset,
                                 const tui_theme::Theme& theme) {
  ScrollTriple t;
  t.content = static_cast<std::uint32_t>(lines.size());
  t.viewport = rect.height;
  const std::uint32_t top = t.content > t.viewport ? t.content - t.viewport : 0;
  t.offset = std::min(offset, top);
  for (std::uint16_t i = 0; i < rect.height && t.offset + i < lines.size(); ++i) {
    buffer.set_line(rect.x, static_cast<std::uint16_t>(rect.y + i), lines[t.offset + i], rect.width);
  }
  render_takeover_scrollbar(buffer, rect, t.content, t.offset, t.viewport, theme);
  return t;
}

// A scrolled block of cached lines in `rect`; returns the triple it measured.
ScrollTriple draw_block(Buffer& buffer, Rect rect, const std::vector<std::string>& lines, std::uint32_t offset,
                        const Style& style, const tui_theme::Theme& theme) {
  ScrollTriple t;
  t.content = static_cast<std::uint32_t>(lines.size());
  t.viewport = rect.height;
  const std::uint32_t top = t.content > t.viewport ? t.content - t.viewport : 0;
  t.offset = std::min(offset, top);
  for (std::uint16_t i = 0; i < rect.height && t.offset + i < lines.size(); ++i) {
    buffer.set_stringn(rect.x, static_cast<std::uint16_t>(rect.y + i), lines[t.offset + i], rect.width, style);
  }
  render_takeover_scrollbar(buffer, rect, t.content, t.offset, t.viewport, theme);
  return t;
}

std::string_view mode_name(Mode m) {
  switch (m) {
    case Mode::standard: return "standard";
    case Mode::bypass: return "bypass";
    case Mode::bypass_plus: return "bypass+";
    case Mode::autonomous: return "autonomous";
  }
  return "standard";
}

ThemeToken mode_token(Mode m) {
  switch (m) {
    case Mode::standard: return ThemeToken::status_bar_facet;
    case Mode::bypass: return ThemeToken::error;
    case Mode::bypass_plus: return ThemeToken::status_bar_monitor_bypass_plus;
    case Mode::autonomous: return ThemeToken::family_ollama;
  }
  return ThemeToken::body;
}

Line monitor_row(const InterrogativeTakeover& t, Mode current, const tui_theme::Theme& theme) {
  const bool focused = t.monitor_row_focused();
  const std::string prefix = std::string(focused ? ">" : " ") + " 6. Allow and switch permission mode to: ";
  const Mode target = t.monitor_target();
  Line l;
  if (target == current && !focused) {
    const Style dim = theme.to_style(ThemeToken::dim);
    l.spans = {Span{prefix, dim}, Span{std::string(mode_name(target)), dim}, Span{"  [Left]", dim},
               Span{" and ", dim}, Span{"[Right]", dim}, Span{" to cycle", dim}};
    return l;
  }
  const Style head = focused ? bold(theme.to_style(ThemeToken::warning)) : theme.to_style(ThemeToken::body);
  const Style accent = theme.to_style(ThemeToken::accent), dim = theme.to_style(ThemeToken::dim);
  l.spans = {Span{prefix, head},          Span{std::string(mode_name(target)), bold(theme.to_style(mode_token(target)))},
             Span{"  ", Style{}},         Span{"[Left]", accent},
             Span{" and ", dim},          Span{"[Right]", accent},
             Span{" to cycle", dim}};
  return l;
}

std::string_view kind_title(core::InterrogativeType kind) {
  switch (kind) {
    case core::InterrogativeType::permission: return "Permission requested";
    case core::InterrogativeType::confirmation: return "Confirmation requested";
    case core::InterrogativeType::clarification: return "Clarification requested";
    case core::InterrogativeType::capability: return "Plugin capability approval";
    case core::InterrogativeType::plan_handoff: return "Approve plan?";
    case core::InterrogativeType::goal_proposal: return "Accept this goal?";
  }
  return "Question requested";
}

std::string titled(std::string_view title, const PendingInterrogative& pending) {
  std::string out(title);
  if (pending.subagent_handle) out += " (subagent: " + tui_text::sanitize(*pending.subagent_handle) + ")";
  return out;
}

// The question's rows from row 1 up to `end_row` (relative, exclusive), scrolled when they do
// not fit; a clarification's marked option stays in view. The report gets the scroll and
// whether the last row was on screen; a mark on the title row counts the rows below.
void draw_question_body(const InterrogativeTakeover& takeover, const PendingInterrogative& pending, Buffer& buffer,
                        Rect area, std::uint16_t end_row, const tui_theme::Theme& theme, TakeoverDrawReport& report) {
  const std::uint16_t w = area.width;
  const std::uint16_t viewport = end_row > 1 ? static_cast<std::uint16_t>(std::min(end_row, area.height) - 1) : 0;
  const std::size_t marked = takeover.clarification_index();
  QuestionBody body = question_body(pending, w, marked, &theme);
  bool overflow = body.lines.size() > viewport;
  // Room for the scrollbar: the text wraps one column narrower.
  if (overflow && w > 1) body = question_body(pending, static_cast<std::uint16_t>(w - 1), marked, &theme);
  ScrollTriple t;
  t.content = static_cast<std::uint32_t>(body.lines.size());
  t.viewport = viewport;
  overflow = t.content > t.viewport;
  std::uint32_t offset = takeover.question_scroll().offset;
  if (body.marked_rows > 0 && viewport > 0) {
    const auto first = static_cast<std::uint32_t>(body.marked_first);
    const auto rows = static_cast<std::uint32_t>(body.marked_rows);
    if (first < offset || rows > viewport) offset = first;
    else if (first + rows > offset + viewport) offset = first + rows - viewport;
  }
  t.offset = std::min(offset, t.content > t.viewport ? t.content - t.viewport : 0);
  const std::uint16_t text_width = overflow ? static_cast<std::uint16_t>(w > 1 ? w - 1 : w) : w;
  for (std::uint32_t i = 0; i < t.viewport && t.offset + i < t.content; ++i) {
    buffer.set_line(area.x, static_cast<std::uint16_t>(area.y + 1 + i), body.lines[t.offset + i], text_width);
  }
  takeover.drawn_question_rows() = question_body_rows(body);
  if (viewport > 0) {
    const Rect rect{area.x, static_cast<std::uint16_t>(area.y + 1), w, viewport};
    const Rect text{rect.x, rect.y, text_width, rect.height};
    highlight_pane_selection(buffer, text, takeover, TakeoverPane::question, t.offset, theme);
    report.regions.push_back({HitTarget{HitTargetKind::InterrogativeContext, t.offset,
                                        static_cast<std::uint32_t>(TakeoverPane::question)},
                              text});
    render_takeover_scrollbar(buffer, rect, t.content, t.offset, t.viewport, theme);
    if (overflow) {
      report.regions.push_back({HitTarget{HitTargetKind::InterrogativeContextScrollbar, rect.y, rect.height},
                                Rect{static_cast<std::uint16_t>(rect.right() - 1), rect.y, 1, rect.height}});
    }
  }
  report.question = t;
  report.question_end_visible = t.offset + t.viewport >= t.content && (t.viewport > 0 || t.content == 0);
  const std::uint32_t below = t.content - std::min(t.content, t.offset + t.viewport);
  if (below > 0 && area.height > 0) {
    const std::string mark = " ▼ " + std::to_string(below) + (below == 1 ? " more line" : " more lines");
    const auto mark_width = static_cast<std::uint16_t>(::ow::tui::str_width(mark));
    if (mark_width < w) {
      buffer.set_stringn(static_cast<std::uint16_t>(area.x + w - mark_width), area.y, mark, mark_width,
                         bold(theme.to_style(ThemeToken::warning)));
    }
  }
}

// The key hints of a yes/no view: scrolling first while the question does not fit.
std::vector<Hint> yes_no_hints(const TakeoverDrawReport& report, bool with_cancel) {
  std::vector<Hint> hints;
  if (report.question.content > report.question.viewport) {
    hints.push_back({{"interrogative-scroll-up", "interrogative-scroll-down"}, "Scroll"});
  }
  hints.push_back({{"interrogative-yes"}, "Yes"});
  hints.push_back({{"interrogative-no"}, "No"});
  if (with_cancel) hints.push_back({{"interrogative-cancel"}, "Cancel"});
  return hints;
}

void render_clarification(const InterrogativeTakeover& takeover, const PendingInterrogative& pending, Buffer& buffer,
                          Rect area, const tui_theme::Theme& theme, const config::TuiKeyboardConfig& keyboard,
                          TakeoverDrawReport& report) {
  takeover.answer_rect().reset();
  const auto* event = interrogative_event(pending);
  const auto* options = event && event->clarification_options ? &*event->clarification_options : nullptr;
  if (options == nullptr || options->empty()) {
    // The question takes what the prompt row, an editor row and the hints leave.
    const std::uint16_t room = sat_sub(area.height, 1u + kFreeTextRowsBelowQuestion);
    const std::size_t wanted = question_body(pending, area.width, 0, nullptr).lines.size();
    const auto question_rows = static_cast<std::uint16_t>(std::max<std::size_t>(1, std::min<std::size_t>(wanted, room)));
    draw_question_body(takeover, pending, buffer, area, static_cast<std::uint16_t>(1 + question_rows), theme, report);
    if (area.height > 2) {
      const Rows rows{buffer, area, static_cast<std::uint16_t>(area.height - 1)};
      rows.text(static_cast<std::uint16_t>(1 + question_rows), "Type a response.", theme.to_style(ThemeToken::dim));
      if (auto rect = clarification_text_rect(area, question_rows)) {
        takeover.drawn_answer().render_prompt_input_plain(*rect, buffer, theme, true, {});
        takeover.answer_rect() = rect;
      }
    }
    std::vector<Hint> hints;
    if (report.question.content > report.question.viewport)
      hints.push_back({{"interrogative-scroll-up", "interrogative-scroll-down"}, "Scroll"});
    hints.push_back({{"interrogative-submit"}, "Submit"});
    hints.push_back({{"interrogative-cancel"}, "Cancel"});
    draw_hints(buffer, area, hints, keyboard, theme);
    return;
  }
  draw_question_body(takeover, pending, buffer, area, sat_sub(area.height, 1), theme, report);
  draw_hints(buffer, area,
             {{{"interrogative-select-previous", "interrogative-select-next"}, "Select"},
              {{}, "Choose", number_key_label(options->size())},
              {{"interrogative-submit"}, "Submit"},
              {{"interrogative-cancel"}, "Cancel"}},
             keyboard, theme);
}

}  // namespace

std::string command_key_label(std::string_view command, const config::TuiKeyboardConfig& keyboard) {
  const std::string chord = command_help::first_key_label_for_command(command, keyboard, "");
  return chord.empty() ? std::string() : command_help::chord_display_label(chord);
}

void draw_takeover_hints(Buffer& buffer, Rect area, const std::vector<TakeoverHint>& hints,
                         const config::TuiKeyboardConfig& keyboard, const tui_theme::Theme& theme) {
  draw_hints(buffer, area, hints, keyboard, theme);
}

std::uint16_t rows_below(Rect area, std::uint16_t start, std::uint16_t max_rows) {
  // Up to the row before the last, which stays free above the hints.
  if (area.height < 2 || start >= area.height - 2) return 0;
  return std::min<std::uint16_t>(static_cast<std::uint16_t>(area.height - 2 - start), max_rows);
}

std::optional<Rect> rect_below(Rect area, std::uint16_t start, std::uint16_t max_rows) {
  const std::uint16_t n = rows_below(area, start, max_rows);
  if (n == 0 || area.width == 0) return std::nullopt;
  return Rect{area.x, static_cast<std::uint16_t>(area.y + start), area.width, n};
}

void render_takeover_scrollbar(Buffer& buffer, Rect rect, std::uint32_t content, std::uint32_t offset,
                               std::uint32_t viewport, const tui_theme::Theme& theme) {
  if (viewport == 0 || viewport >= content || rect.is_empty()) return;
  const std::uint32_t v = std::min<std::uint32_t>(viewport, rect.height);
  const std::uint64_t square = std::uint64_t{v} * v;
  const std::uint32_t thumb = square < content ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(square / content, v));
  std::uint32_t start = 0;
  if (thumb < v && content > v) {
    start = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(v - thumb, std::uint64_t{offset} * (v - thumb) / (content - v)));
  }
  const std::uint16_t x = static_cast<std::uint16_t>(rect.right() - 1);
  for (std::uint32_t i = 0; i < v; ++i) {
    const bool in_thumb = i >= start && i < start + thumb;
    buffer.set_stringn(x, static_cast<std::uint16_t>(rect.y + i), in_thumb ? "█" : "│", 1,
                       theme.to_style(in_thumb ? ThemeToken::accent : ThemeToken::border));
  }
}

TakeoverDrawReport render_permission(const InterrogativeTakeover& takeover, const PendingInterrogative& pending,
                                     Buffer& buffer, Rect area, const tui_theme::Theme& theme,
                                     const config::TuiKeyboardConfig& keyboard, Mode current_mode,
                                     std::uint64_t theme_generation) {
  TakeoverDrawReport report{takeover.interrogative_id(), false, {}, {}, {}};
  const auto* call = permission_tool_call(pending);
  if (call == nullptr || area.is_empty()) return report;
  const auto* rule = candidate_rule(pending);
  const std::uint16_t h = area.height, w = area.width;
  const Rows rows{buffer, area, static_cast<std::uint16_t>(h - 1)};
  const Style warning_bold = bold(theme.to_style(ThemeToken::warning)), body = theme.to_style(ThemeToken::body);
  const std::vector<Hint> hints{
      {{"interrogative-select-previous", "interrogative-select-next"}, "Select"},
      {{"interrogative-monitor-mode-previous", "interrogative-monitor-mode-next"}, "Mode"},
      {{"interrogative-scroll-up", "interrogative-scroll-down"}, "Scroll Tool"},
      {{"interrogative-submit"}, "Submit"},
      {{"interrogative-cancel"}, "Cancel"},
  };

  const std::string title = titled("Permission requested", pending);
  // Title, question, command and hints need four rows; with fewer the command cannot show,
  // and nothing may be allowed that the user has not seen.
  if (h < 4) {
    const std::uint16_t notice_row = h >= 3 ? 1 : 0;
    if (h >= 3) rows.text(0, title, warning_bold);
    if (h >= 2) {
      rows.text(notice_row, kEnlargeToSeeCommand, body);
    } else {
      buffer.set_stringn(area.x, area.y, kEnlargeToSeeCommand, w, body);
      return report;
    }
    draw_hints(buffer, area, hints, keyboard, theme);
    return report;
  }

  rows.text(0, title, warning_bold);
  rows.text(1, one_row(pending.question, w), body);
  rows.text(3, is_shell_exec(call->tool_name) ? "Command" : "Tool call", warning_bold);

  std::uint16_t preview_height = 0;
  if (auto rect = rect_below(area, 4, 8)) {
    const std::uint16_t wrap_width = std::max<std::uint16_t>(w > 1 ? w - 1 : 1, 1);
    const auto& lines = rendered_code(takeover.preview_cache(), wrap_width, theme_generation, theme,
                                      [&] { return tool_preview_markdown(*call); });
    // A short preview takes only its own rows.
    rect->height = static_cast<std::uint16_t>(std::min<std::size_t>(rect->height, lines.size()));
    report.preview = draw_rendered_block(buffer, *rect, lines, takeover.preview_scroll().offset, theme);
    preview_height = rect->height;
  }
  // A preview of one row that cannot show the whole call, or none: the call goes on row 2 as well.
  if (preview_height == 0 || (preview_height < 2 && report.preview.content > preview_height)) {
    rows.text(2, truncate_with_ellipsis(tool_call_one_line(*call), w), body);
  }
  report.command_visible = true;

  std::uint16_t r = static_cast<std::uint16_t>(preview_height + 5);
  const bool one_time_only = rule == nullptr || rule->keep_targets.empty();
  const auto choices = permission_choice_list(rule);
  const auto offered = offered_permission_ids(rule);

  const auto* event = interrogative_event(pending);
  if (event && event->permission_classifier_unsure_report) {
    const auto& cr = **event->permission_classifier_unsure_report;
    const std::uint16_t reserved = static_cast<std::uint16_t>(choices.size() + 2 + (one_time_only ? 0 : 6) + 2);
    const std::uint16_t l = h > reserved ? h - reserved : 0;
    const std::uint16_t first = static_cast<std::uint16_t>(preview_height + 6);
    if (l >= r && l - r >= 2) {
      rows.text(r, "Permission classifier: unsure", warning_bold);
      const std::string text = "risk: " + risk_label(cr.risk_level) + "  permissiveness: " +
                               permissiveness_label(cr.user_permissiveness_level) + "\nexplanation: " +
                               cr.explanation.as_str();
      const auto& lines = wrapped(takeover.classifier_cache(), std::max<std::uint16_t>(w, 1), [&] { return text; });
      std::uint16_t viewport = l > first + 1 ? std::min<std::uint16_t>(6, l - first - 1) : 0;
      viewport = static_cast<std::uint16_t>(std::min<std::size_t>(viewport, lines.size()));
      if (viewport > 0) {
        const Rect rect{area.x, static_cast<std::uint16_t>(area.y + first), w, viewport};
        report.classifier = draw_block(buffer, rect, lines, takeover.classifier_scroll().offset, body, theme);
      }
      r = static_cast<std::uint16_t>(first + viewport + 1);
    }
  }

  std::uint16_t choice_row = 0;
  if (one_time_only) {
    rows.text(r, "This prompt offers one-time approval only. See Permission Rules for which rules can approve "
                 "commands silently.", body);
    choice_row = static_cast<std::uint16_t>(r + 2);
  } else {
    rows.text(r, "Recommended permission", warning_bold);
    std::uint16_t block = 0;
    if (auto rect = rect_below(area, static_cast<std::uint16_t>(r + 1), 6)) {
      const auto& lines = rendered_code(takeover.rule_cache(), std::max<std::uint16_t>(w > 1 ? w - 1 : 1, 1),
                                        theme_generation, theme, [&] {
        std::string text = recommendation_text(rule);
        const std::string fence = backtick_fence(text);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return fence + "yaml\n" + text + "\n" + fence;
      });
      rect->height = static_cast<std::uint16_t>(std::min<std::size_t>(rect->height, lines.size()));
      report.rule = draw_rendered_block(buffer, *rect, lines, takeover.rule_scroll().offset, theme);
      block = rect->height;
    }
    choice_row = static_cast<std::uint16_t>(r + 1 + block + 1);
  }

  const std::uint8_t selected = takeover.normalized_permission_choice(offered);
  for (const auto& c : choices) {
    const bool marked = c.id == selected && !takeover.monitor_row_focused();
    const std::string text =
        std::string(marked ? ">" : " ") + " " + std::to_string(c.id + 1) + ". " + std::string(c.label);
    if (!rows.text(choice_row, text, c.id == selected ? warning_bold : body)) break;
    ++choice_row;
  }
  rows.line(choice_row, monitor_row(takeover, current_mode, theme));
  draw_hints(buffer, area, hints, keyboard, theme);
  return report;
}

void highlight_pane_selection(Buffer& buffer, Rect text, const InterrogativeTakeover& takeover, TakeoverPane pane,
                              std::uint32_t offset, const tui_theme::Theme& theme) {
  const std::optional<PaneSelection>& selection = takeover.pane_selection();
  if (!selection || selection->pane != pane) return;
  const std::span<const tui_text::WrappedRow> rows = takeover.pane_rows(pane);
  const Style style = theme.to_style(ThemeToken::prompt_selection);
  for (const SelectionRange& range : selection_ranges(selection->anchor_line, selection->anchor_column,
                                                      selection->focus_line, selection->focus_column, rows)) {
    if (range.line < offset || range.line - offset >= text.height) continue;
    const auto [left, right] = char_range_columns(rows[static_cast<std::size_t>(range.line)], range.start, range.end);
    const auto y = static_cast<std::uint16_t>(text.y + (range.line - offset));
    for (std::size_t x = left; x < right && x < text.width; ++x) {
      if (auto* cell = buffer.cell(::ow::tui::Position{static_cast<std::uint16_t>(text.x + x), y})) cell->set_style(style);
    }
  }
}

std::uint64_t markdown_cache_key(std::string_view text, std::uint16_t width, std::uint64_t generation) {
  std::uint64_t key = std::hash<std::string_view>{}(text);
  key ^= (std::uint64_t{width} << 48) | (std::uint64_t{width} >> 16);
  key ^= generation * 0x9E3779B97F4A7C15ULL;
  return key;
}

const std::vector<Line>& cached_markdown(RenderCache& cache, std::string_view text, std::uint16_t width,
                                         std::uint64_t generation, const tui_theme::Theme& theme) {
  const std::uint64_t key = markdown_cache_key(text, width, generation);
  if (cache.filled && cache.key == key && cache.width == width) return cache.styled;
  cache.styled.clear();
  cache.lines.clear();
  cache.rows.clear();
  if (!base::trim_unicode_whitespace(text).empty()) {
    const std::string clean = tui_text::sanitize(text);
    const ::ow::tui::Text rendered = tui_text::render_markdown_for_width_with_math(clean, theme, width, false);
    cache.rows = tui_text::wrap_text(rendered, width);
    for (const auto& row : cache.rows) cache.styled.push_back(Line{row.spans, {}, {}});
  }
  cache.key = key;
  cache.width = width;
  cache.filled = true;
  return cache.styled;
}

TakeoverDrawReport render_takeover(const AppState& state, const config::TuiKeyboardConfig& keyboard,
                                   ::ow::tui::Frame& frame, Rect area) {
  TakeoverDrawReport report;
  if (!state.pending_interrogative || !state.interrogative_takeover) return report;
  const PendingInterrogative& pending = *state.pending_interrogative;
  const InterrogativeTakeover& takeover = *state.interrogative_takeover;
  report.interrogative_id = takeover.interrogative_id();
  area = area.intersection(frame.buffer().area());
  if (area.is_empty()) return report;
  Buffer& buffer = frame.buffer();
  if (has_questions(pending)) {
    render_ask_form(takeover, pending, buffer, area, state.theme, keyboard, report.regions);
    return report;
  }
  if (permission_tool_call(pending) != nullptr) {
    return render_permission(takeover, pending, buffer, area, state.theme, keyboard,
                             monitor_mode_of(state.permission_monitor), state.theme_revision);
  }
  using core::InterrogativeType;
  if (pending.type == InterrogativeType::goal_proposal) {
    DocumentDraw goal = render_goal_view(takeover, pending, buffer, area, state.theme, keyboard, state.theme_revision);
    report.goal = goal.scroll;
    report.plan = takeover.plan_scroll();
    report.regions = std::move(goal.regions);
    return report;
  }
  const Rows rows{buffer, area, static_cast<std::uint16_t>(area.height - 1)};
  const bool capability = pending.type == InterrogativeType::capability;
  const Style title_style = capability ? theme_style(state.theme, ThemeToken::plugin_accent)
                                       : bold(theme_style(state.theme, ThemeToken::accent));
  rows.text(0, one_row(titled(kind_title(pending.type), pending), area.width), title_style);
  if (capability) {
    draw_question_body(takeover, pending, buffer, area, static_cast<std::uint16_t>(area.height - 1), state.theme,
                       report);
    draw_hints(buffer, area, yes_no_hints(report, false), keyboard, state.theme);
  } else if (pending.type == InterrogativeType::plan_handoff) {
    DocumentDraw plan = render_plan_view(takeover, pending, buffer, area, state.theme, keyboard, state.theme_revision);
    report.plan = plan.scroll;
    report.goal = takeover.goal_scroll();
    report.regions = std::move(plan.regions);
  } else if (pending.type == InterrogativeType::clarification) {
    render_clarification(takeover, pending, buffer, area, state.theme, keyboard, report);
  } else {
    draw_question_body(takeover, pending, buffer, area, static_cast<std::uint16_t>(area.height - 1), state.theme,
                       report);
    draw_hints(buffer, area, yes_no_hints(report, true), keyboard, state.theme);
  }
  return report;
}

}  // namespace ow::cli::tui
