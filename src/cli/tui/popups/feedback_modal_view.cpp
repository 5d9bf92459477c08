#include "cli/tui/popups/feedback_modal_view.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/tui/command_help/catalog.hpp"
#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "cli/tui/popups/dialog.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/state/scroll.hpp"
#include "tui_kit/paint.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_kit/widgets/text_area.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui {

namespace {

namespace tk = ::ow::tui;
namespace ch = command_help;
using tui_theme::ThemeToken;
using Status = FeedbackSubmitStatus::Kind;

constexpr std::uint16_t kFeedbackIntroRows = 2, kFeedbackMinMessageRows = 5, kFeedbackScreenshotRows = 3, kFeedbackDiagnosticsRows = 7, kFeedbackFooterRows = 2;
constexpr std::string_view kFeedbackIntro =
    "Tell the Ostrawind team what happened. Selected diagnostics are sent with your message.";

std::uint16_t fbv_clamp16(std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 65535)); }

tk::Block fbv_pane_block(std::string_view title, bool focused, const tui_theme::Theme& theme) {
  tk::Block block;
  block.style = theme.to_style(ThemeToken::floating_window_background);
  block.border_style = theme.to_style(focused ? ThemeToken::body : ThemeToken::border);
  block.title = tk::Line{{tk::Span{std::string(title), theme.to_style(ThemeToken::body)}}, {}, std::nullopt};
  return block;
}

std::vector<std::string> fbv_key_labels(std::string_view id, const config::TuiKeyboardConfig& keyboard) {
  if (const ch::TuiCommandAction* action = ch::find_command_action(id)) return ch::command_key_labels(*action, keyboard);
  return {};
}

// The first key of the command as the footers show it, else `fallback`.
std::string fbv_first_label(std::string_view id, const config::TuiKeyboardConfig& keyboard, std::string_view fallback) {
  std::vector<std::string> labels = fbv_key_labels(id, keyboard);
  return labels.empty() ? std::string(fallback) : std::move(labels.front());
}

// The rows of one diagnostics row's text at `width` columns.
std::vector<std::string> fbv_wrap_row_text(const std::string& text, std::uint16_t width) {
  tk::Text source;
  source.lines.push_back(tk::Line{{tk::Span{text, {}}}, {}, std::nullopt});
  std::vector<std::string> out;
  for (const tui_text::WrappedRow& row : tui_text::wrap_text(source, width)) {
    std::string joined;
    for (const tk::Span& span : row.spans) joined += span.content;
    out.push_back(std::move(joined));
  }
  if (out.empty()) out.emplace_back();
  return out;
}

std::uint16_t fbv_row_wrap_width(std::uint16_t text_width) { return std::max<std::uint16_t>(1, tk::saturating_sub(text_width, 6)); }

struct FeedbackMessageGeometry {
  std::uint16_t text_width = 1;
  std::size_t rows = 1;
  std::size_t scroll = 0;
  std::size_t cursor_row = 0;
  std::size_t cursor_col = 0;
};

FeedbackMessageGeometry fbv_message_geometry(const FeedbackModalState& form, std::uint16_t width, std::uint16_t height) {
  FeedbackMessageGeometry g;
  g.text_width = std::max<std::uint16_t>(width, 1);
  const std::size_t visible = std::max<std::uint16_t>(height, 1);
  g.rows = form.message_row_count(g.text_width);
  std::tie(g.cursor_row, g.cursor_col) = form.cursor_visual_position(g.text_width);
  g.scroll = prompt_scroll_offset(g.rows, visible, g.cursor_row);
  return g;
}

void fbv_draw_message(FeedbackModalState& form, tk::Rect area, tk::Buffer& buffer, const tui_theme::Theme& theme,
                  const tk::Style& text_style) {
  fbv_pane_block("Message", form.focus == FeedbackFocus::Message, theme).render(area, buffer);
  const tk::Rect inner = tk::Block::inner(area);
  form.areas.message = inner;
  const std::uint16_t visible = std::max<std::uint16_t>(inner.height, 1);
  std::uint16_t width = inner.width;
  bool reserve = false;
  if (form.message_row_count(width) > visible && width > 1 && form.message_row_count(width - 1) > visible) {
    width = static_cast<std::uint16_t>(width - 1);
    reserve = true;
  }
  form.message_width = width;
  if (inner.is_empty()) return;
  const FeedbackMessageGeometry g = fbv_message_geometry(form, width, inner.height);
  const tk::Rect text_rect{inner.x, inner.y, width, std::min<std::uint16_t>(visible, inner.height)};
  form.editor.note_drawn_at(text_rect);
  std::vector<std::string> lines;
  const std::string shown = form.display_text();
  std::size_t start = 0;
  while (true) {
    const std::size_t end = shown.find('\n', start);
    lines.push_back(shown.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  tk::TextArea area_widget(std::move(lines));
  area_widget.set_soft_wrap(true);
  const auto [row, col] = form.editor.display_cursor();
  area_widget.move_cursor(tk::CursorMove::Jump(fbv_clamp16(row), fbv_clamp16(col)));
  area_widget.set_style(text_style);
  area_widget.render(text_rect, buffer, static_cast<std::uint32_t>(g.scroll));
  if (reserve) render_scrollbar(tk::Rect{inner.x, inner.y, inner.width, text_rect.height}, g.rows, g.scroll, visible, buffer, theme);
}

void fbv_draw_screenshots(FeedbackModalState& form, tk::Rect area, tk::Buffer& buffer, const tui_theme::Theme& theme,
                      const config::TuiKeyboardConfig& keyboard) {
  fbv_pane_block("Screenshots", false, theme).render(area, buffer);
  const tk::Rect inner = tk::Block::inner(area);
  form.areas.screenshots = inner;
  if (inner.is_empty()) return;
  if (!form.screenshots.empty()) {
    std::string line = fmt::format("{}/{}", form.screenshots.size(), kFeedbackScreenshotLimit);
    for (std::size_t i = 0; i < form.screenshots.size(); ++i) {
      line += fmt::format(" [{}] screenshot {:.1f} KiB", i + 1,
                          static_cast<double>(form.screenshots[i].data.data.size()) / 1024.0);
    }
    const ThemeToken role = form.status.kind == Status::Sending ? ThemeToken::dim : ThemeToken::prompt_reference_resolved;
    tk::set_truncated_string(buffer, inner.x, inner.y, inner.width, line, theme.to_style(role));
    return;
  }
  const std::string line =
      fmt::format("Press {} to add a screenshot; {} clears all.",
                  fbv_first_label("paste-image", keyboard, "Ctrl+Alt+V"),
                  fbv_first_label("pasted-image-remove", keyboard, "Ctrl+Alt+X"));
  tk::set_truncated_string(buffer, inner.x, inner.y, inner.width, line, theme.to_style(ThemeToken::dim));
}

struct FeedbackDiagnosticsLines {
  std::vector<std::string> lines;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // per row: first line, line count
};

FeedbackDiagnosticsLines fbv_diagnostics_lines(const FeedbackModalState& form, std::uint16_t text_width) {
  FeedbackDiagnosticsLines out;
  const std::uint16_t wrap = fbv_row_wrap_width(text_width);
  for (std::size_t i = 0; i < form.rows.size(); ++i) {
    const std::vector<std::string> wrapped = fbv_wrap_row_text(artifact_row_text(form.rows[i]), wrap);
    out.spans.emplace_back(out.lines.size(), wrapped.size());
    const bool cursor = form.diagnostics_cursor == i;
    out.lines.push_back(fmt::format("{} {} {}", cursor ? ">" : " ", form.rows[i].selected ? "[x]" : "[ ]", wrapped[0]));
    for (std::size_t k = 1; k < wrapped.size(); ++k) out.lines.push_back("      " + wrapped[k]);
  }
  return out;
}

std::size_t fbv_diagnostics_scroll_for(const FeedbackModalState& form, const FeedbackDiagnosticsLines& d, std::size_t visible) {
  const std::size_t total = d.lines.size();
  const std::size_t largest = visible == 0 ? 0 : (total > visible ? total - visible : 0);
  std::size_t offset = form.diagnostics_scroll;
  if (form.diagnostics_cursor && *form.diagnostics_cursor < d.spans.size()) {
    const auto [first, count] = d.spans[*form.diagnostics_cursor];
    if (count > visible) {
      offset = first;
    } else {
      const std::size_t last = first + count - 1;
      const std::size_t current = std::min(offset, largest);
      if (visible == 0 || last < current) offset = last;
      else if (last >= current + visible) offset = last + 1 - visible;
      else offset = current;
    }
  }
  return offset;
}

void fbv_draw_diagnostics(FeedbackModalState& form, tk::Rect area, tk::Buffer& buffer, const tui_theme::Theme& theme,
                      const tk::Style& text_style) {
  fbv_pane_block("Diagnostics", form.focus == FeedbackFocus::Diagnostics, theme).render(area, buffer);
  const tk::Rect inner = tk::Block::inner(area);
  form.areas.diagnostics = inner;
  const std::uint16_t visible = inner.height;
  form.diagnostics_viewport_height = visible;
  std::uint16_t width = inner.width;
  bool reserve = false;
  if (visible != 0 && !form.rows.empty() && area.height >= 3 && width > 0) {
    reserve = artifact_rows_line_count(form, width) > visible ||
              artifact_rows_line_count(form, static_cast<std::uint16_t>(width - 1)) > visible;
    if (reserve) width = static_cast<std::uint16_t>(width - 1);
  }
  const FeedbackDiagnosticsLines d = fbv_diagnostics_lines(form, width);
  form.diagnostics_total_lines = d.lines.size();
  const std::size_t largest = visible == 0 ? 0 : (d.lines.size() > visible ? d.lines.size() - visible : 0);
  std::size_t offset = std::min<std::size_t>(fbv_diagnostics_scroll_for(form, d, visible), 65535);
  form.diagnostics_scroll = static_cast<std::uint16_t>(offset);
  offset = std::min(offset, largest);
  form.diagnostics_scroll = static_cast<std::uint16_t>(offset);
  if (inner.is_empty()) return;
  tk::Text text;
  if (form.rows.empty()) {
    text.lines.push_back(tk::Line{{tk::Span{"No TUI log is configured", text_style}}, {}, std::nullopt});
  } else {
    for (std::size_t i = offset; i < d.lines.size() && i < offset + visible; ++i) {
      text.lines.push_back(tk::Line{{tk::Span{d.lines[i], text_style}}, {}, std::nullopt});
    }
  }
  tk::Paragraph paragraph;
  paragraph.text = std::move(text);
  paragraph.render(tk::Rect{inner.x, inner.y, width, inner.height}, buffer);
  for (std::size_t i = 0; i < d.spans.size(); ++i) {
    const auto [first, count] = d.spans[i];
    const std::size_t top = std::max(first, offset);
    const std::size_t bottom = std::min(first + count, offset + visible);
    if (top >= bottom) continue;
    form.row_regions.push_back(FeedbackRowRegion{
        i, tk::Rect{inner.x, fbv_clamp16(inner.y + (top - offset)), width, fbv_clamp16(bottom - top)}, first >= offset});
  }
  if (reserve) {
    render_block_scrollbar(area, d.lines.size(), offset, visible, buffer, theme);
    const tk::Rect track{static_cast<std::uint16_t>(inner.right() - 1), inner.y, 1, visible};
    form.areas.scrollbar_track = track;
    const std::size_t total = d.lines.size();
    const std::size_t thumb = scrollbar_thumb_height(std::max<std::size_t>(visible, 1), total);
    std::size_t thumb_top = track.y;
    if (visible < total && thumb < visible) {
      thumb_top = track.y + std::min(visible - thumb, offset * (visible - thumb) / (total - visible));
    }
    form.areas.scrollbar_thumb = tk::Rect{track.x, fbv_clamp16(thumb_top), 1, fbv_clamp16(thumb)};
  }
}

std::string fbv_status_text(const FeedbackModalState& form) {
  if (form.status.kind == Status::Sending) return "Sending feedback...";
  const bool has_notice = form.notice.kind != FeedbackNotice::Kind::None;
  if (form.status.kind == Status::Idle) {
    if (has_notice) return form.notice.text;
    return fmt::format("{} bytes selected", form.selected_byte_total());
  }
  if (form.notice.kind == FeedbackNotice::Kind::Error) return form.notice.text;
  if (form.status.kind == Status::DeliveryUnconfirmed) {
    return "Delivery unconfirmed. Your feedback was queued but the flush timed out. It may or may not arrive.";
  }
  return fmt::format("Not sent. {}. Press Refresh (Ctrl+R) to reload diagnostics, then edit and try again. Reference id {}.",
                     form.status.reason, form.correlation_id.value_or("none"));
}

void fbv_draw_footer(FeedbackModalState& form, tk::Rect area, tk::Buffer& buffer, const tui_theme::Theme& theme,
                 const config::TuiKeyboardConfig& keyboard) {
  if (area.is_empty()) return;
  const std::string send_key = fbv_first_label("feedback-send", keyboard, "Enter");
  std::string label;
  ThemeToken role = ThemeToken::dim;
  const bool on_send = form.focus == FeedbackFocus::Send;
  if (form.send_blocked()) {
    label = "[Send off]";
    role = on_send && form.status.kind != Status::Sending ? ThemeToken::selected : ThemeToken::dim;
  } else if (on_send) {
    label = fmt::format("[Send ({})]", send_key.empty() ? "Enter" : send_key);
    role = ThemeToken::selected;
  } else {
    label = "[Send]";
  }
  const std::size_t label_width = tk::Line{{tk::Span{label, {}}}, {}, std::nullopt}.width();
  const std::uint16_t width = std::min<std::uint16_t>(label_width > 65535 ? 10 : static_cast<std::uint16_t>(label_width), area.width);
  const tk::Rect button{static_cast<std::uint16_t>(area.right() - width), area.y, width, 1};
  form.areas.send_button = button;
  tk::set_truncated_string(buffer, button.x, button.y, button.width, label, theme.to_style(role));
  tk::set_truncated_string(buffer, area.x, area.y, tk::saturating_sub(button.x, area.x), fbv_status_text(form),
                           theme.to_style(ThemeToken::dim));
}

void fbv_draw_discard_dialog(const FeedbackModalState& form, tk::Rect window, tk::Buffer& buffer, const tui_theme::Theme& theme) {
  DialogState dialog;
  dialog.title = "Discard feedback?";
  dialog.body.push_back(tk::Line{{tk::Span{"Your unsent feedback will be lost.", theme.to_style(ThemeToken::body)}}, {}, std::nullopt});
  dialog.choices = {DialogChoice{"Discard draft", "Close feedback and discard the draft", true},
                    DialogChoice{"Keep editing", "Return to the feedback draft", false}};
  dialog.selected = *form.discard_confirmation;
  render_dialog(dialog, window, buffer, theme, ThemeToken::border);
}

}  // namespace

std::size_t artifact_rows_line_count(const FeedbackModalState& form, std::uint16_t width) {
  std::size_t total = 0;
  for (const FeedbackArtifactRow& row : form.rows) total += fbv_wrap_row_text(artifact_row_text(row), fbv_row_wrap_width(width)).size();
  return total;
}

void render_feedback_modal(tk::Rect window, tk::Buffer& buffer, AppState& state, const tui_theme::Theme& theme,
                           const config::TuiKeyboardConfig& keyboard) {
  if (!state.feedback_modal) return;
  FeedbackModalState& form = *state.feedback_modal;
  form.row_regions.clear();
  form.areas = {};
  form.diagnostics_viewport_height = 0;
  form.diagnostics_total_lines = 0;
  form.message_width = 0;

  std::vector<KeyHint> hints;
  for (const auto& [id, label] : {std::pair{"feedback-cycle-focus", "Focus"}, std::pair{"feedback-refresh", "Refresh"},
                                  std::pair{"feedback-close", "Close"}, std::pair{"paste-image", "Screenshot"}}) {
    hints.push_back(KeyHint{fbv_key_labels(id, keyboard), label, false});
  }
  tk::Block frame = titled_block_with_footer("Send feedback", theme, key_hint_line(hints, window.width, 0, theme));
  frame.border_style = theme.to_style(ThemeToken::warning);
  frame.render(window, buffer);
  const tk::Rect inner = tk::Block::inner(window);
  if (inner.is_empty()) return;

  const tk::Style text_style = theme.to_style(form.status.kind == Status::Sending ? ThemeToken::dim : ThemeToken::body);
  const std::uint16_t fixed = kFeedbackIntroRows + kFeedbackScreenshotRows + kFeedbackDiagnosticsRows + kFeedbackFooterRows;
  const std::uint16_t message_rows = std::max<std::uint16_t>(kFeedbackMinMessageRows, tk::saturating_sub(inner.height, fixed));
  std::uint16_t y = inner.y;
  const auto take = [&](std::uint16_t rows) {
    const std::uint16_t available = tk::saturating_sub(inner.bottom(), y);
    const tk::Rect r{inner.x, y, inner.width, std::min(rows, available)};
    y = static_cast<std::uint16_t>(y + r.height);
    return r;
  };
  const tk::Rect intro = take(kFeedbackIntroRows);
  const tk::Rect message = take(message_rows);
  const tk::Rect screenshots = take(kFeedbackScreenshotRows);
  const tk::Rect diagnostics = take(kFeedbackDiagnosticsRows);
  const tk::Rect footer = take(kFeedbackFooterRows);

  tk::Paragraph intro_text;
  intro_text.text.lines.push_back(tk::Line{{tk::Span{std::string(kFeedbackIntro), text_style}}, {}, std::nullopt});
  intro_text.wrap = true;
  intro_text.render(intro, buffer);
  fbv_draw_message(form, message, buffer, theme, text_style);
  fbv_draw_screenshots(form, screenshots, buffer, theme, keyboard);
  fbv_draw_diagnostics(form, diagnostics, buffer, theme, text_style);
  fbv_draw_footer(form, footer, buffer, theme, keyboard);
  if (form.discard_confirmation) fbv_draw_discard_dialog(form, window, buffer, theme);
}

std::optional<tk::Position> feedback_cursor_position(const AppState& state) {
  if (state.floating_window != FloatingWindow::Feedback || !state.feedback_modal) return std::nullopt;
  const FeedbackModalState& form = *state.feedback_modal;
  if (form.focus != FeedbackFocus::Message || !form.areas.message || form.discard_confirmation) return std::nullopt;
  const tk::Rect area = *form.areas.message;
  const FeedbackMessageGeometry g = fbv_message_geometry(form, std::max<std::uint16_t>(form.message_width, 1), area.height);
  const std::size_t visible = std::max<std::uint16_t>(area.height, 1);
  if (g.cursor_row < g.scroll || g.cursor_row - g.scroll >= visible || area.is_empty()) return std::nullopt;
  const std::size_t col = std::min<std::size_t>(g.cursor_col, g.text_width - 1u);
  return tk::Position{fbv_clamp16(area.x + col), fbv_clamp16(area.y + (g.cursor_row - g.scroll))};
}

}  // namespace ow::cli::tui
