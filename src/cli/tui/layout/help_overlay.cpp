#include "cli/tui/layout/help_overlay.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/state/app_state.hpp"
#include "tui_kit/layout.hpp"
#include "tui_kit/widgets/paragraph.hpp"

namespace ow::cli::tui {

namespace {

namespace tk = ::ow::tui;
namespace ch = command_help;
using tui_theme::ThemeToken;

constexpr std::size_t kHelpKeyColumn = 18;
constexpr std::uint16_t kHelpScopeColumn = 24, kHelpDescriptionRows = 4;

std::string help_joined(const std::vector<std::string>& labels) {
  std::string out;
  for (const std::string& label : labels) {
    if (!out.empty()) out += ", ";
    out += label;
  }
  return out;
}

// The key labels of the commands, one after another.
std::vector<std::string> help_labels_of(std::initializer_list<std::string_view> ids, const config::TuiKeyboardConfig& keyboard) {
  std::vector<std::string> out;
  for (const std::string_view id : ids) {
    if (const ch::TuiCommandAction* action = ch::find_command_action(id)) {
      for (std::string& label : ch::command_key_labels(*action, keyboard)) out.push_back(std::move(label));
    }
  }
  return out;
}

tk::Style help_bold(tk::Style style) {
  style.add_modifier.insert(tk::Modifier::kBold);
  return style;
}

std::size_t help_chars(std::string_view text) {
  std::size_t chars = 0;
  for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return chars;
}

// Pads with blanks on the right to `width` characters; longer text is kept whole, with two
// blanks after it so that the title does not read as part of the last chord.
std::string help_padded(std::string text, std::size_t width) {
  const std::size_t chars = help_chars(text);
  text.append(chars + 2 <= width ? width - chars : 2, ' ');
  return text;
}

void draw_help_scopes(tk::Rect area, tk::Buffer& buffer, std::uint8_t current, const tui_theme::Theme& theme) {
  window_titled_block("Scopes", theme).render(area, buffer);
  const tk::Rect inner = tk::Block::inner(area);
  for (std::uint8_t scope = 0; scope < HelpState::kScopeCount && scope < inner.height; ++scope) {
    const bool on = scope == current;
    const tk::Style style = theme.to_style(on ? ThemeToken::selected : ThemeToken::body);
    const tk::Line line{{tk::Span{on ? ">" : " ", help_bold(style)}, tk::Span{" ", {}},
                         tk::Span{std::string(ch::command_scope_label(scope)), style}},
                        {},
                        std::nullopt};
    buffer.set_line(inner.x, static_cast<std::uint16_t>(inner.y + scope), line, inner.width);
  }
}

void draw_help_commands(tk::Rect area, tk::Buffer& buffer, std::span<const ch::TuiCommandAction* const> commands,
                   std::size_t selected, const tui_theme::Theme& theme, const config::TuiKeyboardConfig& keyboard) {
  window_titled_block("Commands", theme).render(area, buffer);
  const tk::Rect inner = tk::Block::inner(area);
  if (inner.is_empty()) return;
  const std::size_t offset = help_list_offset(commands.size(), inner.height, selected);
  const tk::Style accent = theme.to_style(ThemeToken::accent);
  // The key column is as wide as the scope's longest chords need, up to half the list.
  std::size_t column = kHelpKeyColumn;
  for (const ch::TuiCommandAction* action : commands) {
    column = std::max(column, help_chars(help_joined(ch::command_key_labels(*action, keyboard))) + 2);
  }
  column = std::min(column, std::max<std::size_t>(kHelpKeyColumn, inner.width / 2));
  for (std::size_t row = 0; row < inner.height && offset + row < commands.size(); ++row) {
    const std::size_t index = offset + row;
    const bool on = index == selected;
    const tk::Style style = theme.to_style(on ? ThemeToken::selected : ThemeToken::body);
    const ch::TuiCommandAction& action = *commands[index];
    const tk::Line line{{tk::Span{on ? ">" : " ", help_bold(style)}, tk::Span{" ", {}},
                         tk::Span{help_padded(help_joined(ch::command_key_labels(action, keyboard)), column), accent},
                         tk::Span{std::string(action.label), style}},
                        {},
                        std::nullopt};
    buffer.set_line(inner.x, static_cast<std::uint16_t>(inner.y + row), line, inner.width);
  }
}

void draw_help_description(tk::Rect area, tk::Buffer& buffer, const ch::TuiCommandAction* action,
                      const tui_theme::Theme& theme) {
  tk::Paragraph p;
  p.block = window_titled_block("Description", theme);
  p.wrap = true;
  const std::string_view text = action ? action->description : std::string_view("No commands in this scope.");
  p.text.lines.push_back(
      tk::Line{{tk::Span{std::string(text), theme.to_style(ThemeToken::body)}}, {}, std::nullopt});
  p.render(area, buffer);
}

}  // namespace

std::span<const ch::TuiCommandAction* const> help_scope_commands(std::uint8_t scope) {
  static const auto lists = [] {
    std::array<std::vector<const ch::TuiCommandAction*>, HelpState::kScopeCount> out;
    for (const ch::TuiCommandAction& action : ch::command_actions())
      for (const ch::CommandScope s : action.scopes)
        if (s < out.size()) out[s].push_back(&action);
    return out;
  }();
  if (scope >= lists.size()) return {};
  return lists[scope];
}

std::size_t help_list_offset(std::size_t count, std::size_t rows, std::size_t selected) {
  if (count <= rows) return 0;
  const std::size_t below = selected + 1 > rows ? selected + 1 - rows : 0;
  return std::min(count - rows, below);
}

void render_help_overlay(tk::Rect window, tk::Buffer& buffer, AppState& state, const tui_theme::Theme& theme,
                         const config::TuiKeyboardConfig& keyboard) {
  const std::vector<KeyHint> footer{
      KeyHint{help_labels_of({"help-previous-scope", "help-next-scope"}, keyboard), "Move Scopes", false},
      KeyHint{help_labels_of({"help-page-up", "help-page-down"}, keyboard), "Select Action", false},
      KeyHint{help_labels_of({"help-close"}, keyboard), "Close", false},
  };
  titled_block_with_footer("Help", theme, key_hint_line(footer, window.width, state.help_footer_cycle_index, theme))
      .render(window, buffer);
  const tk::Rect content = window.inner(tk::Margin{1, 1});
  if (content.is_empty()) return;

  // A scope out of range has no commands and marks no scope.
  const std::uint8_t scope = state.help.scope;
  const auto commands = help_scope_commands(scope);
  state.help.selected = commands.empty() ? 0 : std::min<std::uint64_t>(state.help.selected, commands.size() - 1);
  const ch::TuiCommandAction* selected = commands.empty() ? nullptr : commands[state.help.selected];

  if (content.width < 32 || content.height < 6) {
    tk::Line line;
    if (selected == nullptr) {
      line.spans.push_back(tk::Span{std::string(ch::command_scope_label(scope)), {}});
    } else {
      line.spans = {tk::Span{std::string(ch::command_scope_label(scope)), theme.to_style(ThemeToken::accent)},
                    tk::Span{"  ", {}},
                    tk::Span{help_joined(ch::command_key_labels(*selected, keyboard)), theme.to_style(ThemeToken::selected)},
                    tk::Span{"  ", {}},
                    tk::Span{std::string(selected->label), theme.to_style(ThemeToken::body)}};
    }
    buffer.set_line(content.x, content.y, line, content.width);
    return;
  }

  const auto columns = tk::Layout{tk::Direction::Horizontal, {tk::Constraint::length(kHelpScopeColumn), tk::Constraint::min(10)}}
                           .split(content);
  const auto rows = tk::Layout{tk::Direction::Vertical, {tk::Constraint::min(3), tk::Constraint::length(kHelpDescriptionRows)}}
                        .split(columns[1]);
  draw_help_scopes(columns[0], buffer, scope, theme);
  draw_help_commands(rows[0], buffer, commands, state.help.selected, theme, keyboard);
  draw_help_description(rows[1], buffer, selected, theme);
}

}  // namespace ow::cli::tui
