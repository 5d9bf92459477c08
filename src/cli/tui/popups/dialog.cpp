#include "cli/tui/popups/dialog.hpp"

#include <algorithm>

#include "cli/tui/state/app_state.hpp"
#include "tui_kit/widgets/block.hpp"
#include "tui_kit/widgets/clear.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui {

namespace {

using ::ow::tui::KeyCodeKind;
using ::ow::tui::Line;
using ::ow::tui::Rect;
using ::ow::tui::Span;
using ::ow::tui::Style;
using tui_theme::ThemeToken;

constexpr std::uint16_t kDialogMaxWidth = 72, kDialogMinWidth = 60;

std::string choice_text(std::size_t index, const DialogChoice& choice, bool selected) {
  return std::string(selected ? ">" : " ") + " " + std::to_string(index + 1) + ". " + choice.label + " - " +
         choice.description;
}

Style bold(Style style) {
  style.add_modifier = style.add_modifier | ::ow::tui::Modifier::kBold;
  return style;
}

// A choice's rows at `width`: the marker and number, then the label and description, whose
// continuation rows are indented under the label rather than starting at the margin.
std::vector<Line> choice_lines(std::size_t index, const DialogChoice& choice, bool selected, const tui_theme::Theme& theme,
                               std::uint16_t width) {
  const Style base = theme.to_style(selected              ? ThemeToken::selected
                                    : choice.destructive ? ThemeToken::warning
                                                          : ThemeToken::body);
  const std::string number = std::to_string(index + 1) + ".";
  const std::size_t indent = 3 + number.size();  // "> " + number + " "
  Line text;
  text.spans.push_back(Span{choice.label, bold(base)});
  text.spans.push_back(Span{" - ", base.patch(theme.to_style(ThemeToken::muted))});
  text.spans.push_back(Span{choice.description, base});
  std::vector<tui_text::WrappedRow> rows;
  if (width > indent + 1) {
    ::ow::tui::Text source;
    source.lines.push_back(text);
    rows = tui_text::wrap_text(source, static_cast<std::uint16_t>(width - indent));
  }
  std::vector<Line> out;
  if (rows.empty()) {
    Line whole;
    whole.spans = {Span{selected ? ">" : " ", bold(base)}, Span{" ", base},
                   Span{number, base.patch(theme.to_style(ThemeToken::accent))}, Span{" ", base}};
    whole.spans.insert(whole.spans.end(), text.spans.begin(), text.spans.end());
    out.push_back(std::move(whole));
    return out;
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    Line line;
    if (r == 0) {
      line.spans = {Span{selected ? ">" : " ", bold(base)}, Span{" ", base},
                    Span{number, base.patch(theme.to_style(ThemeToken::accent))}, Span{" ", base}};
    } else {
      line.spans.push_back(Span{std::string(indent, ' '), base});
    }
    line.spans.insert(line.spans.end(), rows[r].spans.begin(), rows[r].spans.end());
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<Line> content_lines(const DialogState& dialog, const tui_theme::Theme& theme, std::uint16_t width) {
  std::vector<Line> lines = dialog.body;
  if (!dialog.body.empty() && !dialog.choices.empty()) lines.push_back(Line{});
  for (std::size_t i = 0; i < dialog.choices.size(); ++i) {
    for (Line& row : choice_lines(i, dialog.choices[i], i == dialog.selected, theme, width)) lines.push_back(std::move(row));
  }
  return lines;
}

std::uint16_t wrapped_height(const std::vector<Line>& lines, std::uint16_t width) {
  ::ow::tui::Paragraph paragraph;
  paragraph.text.lines = lines;
  paragraph.wrap = true;
  return static_cast<std::uint16_t>(std::min<std::size_t>(paragraph.line_count(width), 0xFFFF));
}

// The longest form of the key hints that fits the bottom border between its corners: the
// digits go first, then the arrows, and Enter and Esc always stay.
Line hint_line(const DialogState& dialog, std::uint16_t width) {
  std::string digits;
  if (!dialog.choices.empty()) {
    const std::size_t n = std::min<std::size_t>(dialog.choices.size(), 9);
    digits = n == 1 ? " · [1] Choose" : " · [1]-[" + std::to_string(n) + "] Choose";
  }
  const std::string forms[] = {" Up/Down Select · Enter Choose" + digits + " · Esc Close ",
                               " Up/Down Select · Enter Choose · Esc Close ", " Enter Choose · Esc Close ",
                               " Enter · Esc "};
  const std::size_t room = width > 2 ? width - 2u : 0u;
  for (const std::string& form : forms) {
    Line line{{Span{form, {}}}, {}, {}};
    if (line.width() <= room) return line;
  }
  return Line{};
}

}  // namespace

DialogKeyAction dialog_key_action(const ::ow::tui::KeyEvent& key, std::uint64_t choice_count, std::uint64_t current) {
  if (key.kind == ::ow::tui::KeyEventKind::Release) return {};
  if (key.modifiers != ::ow::tui::KeyModifiers::kNone) return {};
  switch (key.code.kind()) {
    case KeyCodeKind::Enter:
      return {DialogKey::accept, current};
    case KeyCodeKind::Up:
      return {DialogKey::move_up, current};
    case KeyCodeKind::Down:
      return {DialogKey::move_down, current};
    case KeyCodeKind::Esc:
      return {DialogKey::cancel, current};
    case KeyCodeKind::Char: {
      const char32_t c = key.code.character();
      if (c < U'1' || c > U'9') return {};
      const std::uint64_t digit = c - U'0';
      if (digit > std::min<std::uint64_t>(choice_count, 9)) return {};
      return {DialogKey::select, digit - 1};
    }
    default:
      return {};
  }
}

Rect popup_inner_area(Rect area) { return area.inner({1, 1}).inner({1, 1}); }

Rect centered_dialog_area(Rect area, std::uint16_t inner_width, std::uint16_t content_height,
                          std::uint16_t minimum_width, std::uint16_t maximum_width) {
  if (area.width < 3 || area.height < 3) return Rect{area.x, area.y, 0, 0};
  const std::uint16_t maximum = std::max<std::uint16_t>(1, std::min<std::uint16_t>(area.width - 2, maximum_width));
  const std::uint32_t wanted = std::uint32_t{inner_width} + 4;
  const std::uint16_t width = static_cast<std::uint16_t>(
      std::clamp<std::uint32_t>(wanted, std::min<std::uint16_t>(minimum_width, maximum), maximum));
  const std::uint16_t height =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(area.height - 2, std::uint32_t{content_height} + 4));
  return Rect{static_cast<std::uint16_t>(area.x + (area.width - width) / 2),
              static_cast<std::uint16_t>(area.y + (area.height - height) / 2), width, height};
}

Rect dialog_area(const DialogState& dialog, Rect area) {
  if (area.width < 3 || area.height < 3) return Rect{area.x, area.y, 0, 0};
  const std::uint16_t maximum = std::min<std::uint16_t>(area.width - 2, kDialogMaxWidth);
  const std::uint16_t minimum = std::min<std::uint16_t>(area.width - 2, kDialogMinWidth);
  std::size_t content_width = 0;
  for (const Line& line : dialog.body) content_width = std::max(content_width, line.width());
  for (std::size_t i = 0; i < dialog.choices.size(); ++i) {
    content_width = std::max(content_width, Line{{Span{choice_text(i, dialog.choices[i], false), {}}}, {}, {}}.width());
  }
  const std::size_t capped = std::min<std::size_t>(content_width, maximum > 4 ? maximum - 4u : 0u) + 4;
  const std::uint16_t width = static_cast<std::uint16_t>(std::clamp<std::size_t>(capped, std::min(minimum, maximum), maximum));
  const std::uint16_t inner = std::max<std::uint16_t>(1, width > 4 ? width - 4 : 0);
  const tui_theme::Theme plain{};
  const std::uint16_t height = wrapped_height(content_lines(dialog, plain, inner), inner);
  return centered_dialog_area(area, inner, height, minimum, maximum);
}

Rect render_dialog(const DialogState& dialog, Rect area, ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme,
                   ThemeToken border) {
  const Rect rect = dialog_area(dialog, area);
  if (rect.width == 0 || rect.height == 0) return rect;
  ::ow::tui::Clear{}.render(rect, buffer);
  ::ow::tui::Block block;
  block.style = theme.to_style(ThemeToken::floating_window_background);
  block.border_style = theme.to_style(border);
  block.title = Line{{Span{" " + dialog.title + " ", {}}}, {}, {}};
  block.title_bottom = hint_line(dialog, rect.width);
  block.render(rect, buffer);
  ::ow::tui::Paragraph paragraph;
  paragraph.text.lines = content_lines(dialog, theme, popup_inner_area(rect).width);
  paragraph.wrap = true;
  paragraph.render(popup_inner_area(rect), buffer);
  return rect;
}

namespace {

// The shared rule of the two- and three-choice handlers: `moved` and `nothing` are the
// handler's own outcome codes.
std::uint8_t choice_key(std::uint64_t& selected, const ::ow::tui::KeyEvent& key, std::uint64_t count,
                        std::uint8_t moved, std::uint8_t nothing) {
  const DialogKeyAction action = dialog_key_action(key, count, selected);
  const std::uint64_t last = count - 1;
  switch (action.key) {
    case DialogKey::move_down:
      if (selected >= last) return nothing;
      ++selected;
      return moved;
    case DialogKey::move_up:
      if (selected == 0) return nothing;
      --selected;
      return moved;
    case DialogKey::accept:
      return static_cast<std::uint8_t>(std::min(selected, last));
    case DialogKey::select:
      return static_cast<std::uint8_t>(std::min(action.index, last));
    case DialogKey::cancel:
      return static_cast<std::uint8_t>(last);
    case DialogKey::ignore:
      break;
  }
  return nothing;
}

}  // namespace

namespace quit_confirmation {

std::uint8_t handle_key(std::uint64_t& selected, const ::ow::tui::KeyEvent& key) {
  return choice_key(selected, key, 3, 3, 4);
}

DialogState dialog(std::uint64_t selected, const tui_theme::Theme& theme) {
  DialogState d;
  d.title = "Confirm quit";
  d.body.push_back(Line{{Span{"Quit this Ostrawind session?", theme.to_style(ThemeToken::body)},
                         Span{" The daemon session will be terminated.", theme.to_style(ThemeToken::muted)}},
                        {},
                        {}});
  d.choices = {{"Quit", "Terminate the daemon session now.", true},
               {"Quit and don't ask again", "Terminate now and skip future quit dialogs.", true},
               {"Cancel", "Return to the session.", false}};
  d.selected = std::min<std::uint64_t>(selected, 2);
  return d;
}

}  // namespace quit_confirmation

namespace delete_session_confirmation {

DialogState dialog(std::uint64_t selected) {
  DialogState d;
  d.title = "Delete Session";
  d.body.push_back(Line{{Span{"Delete this session and its saved history?", {}}}, {}, {}});
  d.choices = {{"Yes, delete", "Remove this session and its saved history.", true},
               {"No", "Return to the session list.", false}};
  d.selected = std::min<std::uint64_t>(selected, 1);
  return d;
}

}  // namespace delete_session_confirmation

std::uint8_t confirm_two_choice_key(std::uint64_t& selected, const ::ow::tui::KeyEvent& key) {
  return choice_key(selected, key, 2, 2, 3);
}

namespace error_dialog {

bool handle_key(const ::ow::tui::KeyEvent& key) {
  const DialogKeyAction action = dialog_key_action(key, 1, 0);
  return action.key == DialogKey::accept || action.key == DialogKey::select || action.key == DialogKey::cancel;
}

DialogState dialog(const ErrorDialogState& error, const tui_theme::Theme& theme) {
  DialogState d;
  d.title = error.title;
  d.body.push_back(Line{{Span{tui_text::sanitize(error.message), theme.to_style(ThemeToken::error)}}, {}, {}});
  if (!error.details.empty()) {
    d.body.push_back(Line{});
    for (const auto& [label, value] : error.details) {
      d.body.push_back(Line{{Span{tui_text::sanitize(label) + ": ", theme.to_style(ThemeToken::muted)},
                             Span{tui_text::sanitize(value), theme.to_style(ThemeToken::body)}},
                            {},
                            {}});
    }
  }
  d.choices = {{"Dismiss", "Close this error.", false}};
  return d;
}

}  // namespace error_dialog

Rect render_error_dialog(const ErrorDialogState& error, Rect area, ::ow::tui::Buffer& buffer,
                         const tui_theme::Theme& theme) {
  return render_dialog(error_dialog::dialog(error, theme), area, buffer, theme, ThemeToken::error);
}

std::optional<Rect> draw_dialog_window(FloatingWindow kind, Rect frame, ::ow::tui::Buffer& buffer, const AppState& state,
                                       const tui_theme::Theme& theme) {
  Rect drawn{};
  if (kind == FloatingWindow::QuitConfirmation && state.quit_confirmation_choice) {
    drawn = render_dialog(quit_confirmation::dialog(*state.quit_confirmation_choice, theme), frame, buffer, theme,
                          ThemeToken::border);
  } else if (kind == FloatingWindow::ErrorDialog && state.error_dialog) {
    drawn = render_error_dialog(*state.error_dialog, frame, buffer, theme);
  }
  if (drawn.width == 0 || drawn.height == 0) return std::nullopt;
  return drawn;
}

void draw_dialog_overlays(const AppState& state, ::ow::tui::Frame& frame, Rect area) {
  (void)draw_dialog_window(state.floating_window, area, frame.buffer(), state, state.theme);
}

}  // namespace ow::cli::tui
