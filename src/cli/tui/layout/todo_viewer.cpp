#include "cli/tui/layout/todo_viewer.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "cli/tui/state/app_state.hpp"
#include "tui_kit/widgets/clear.hpp"
#include "tui_kit/widgets/block.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/wrap/plain.hpp"

namespace ow::cli::tui {

namespace {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

ThemeToken token_of(TodoDetailRole role) {
  switch (role) {
    case TodoDetailRole::accent: return ThemeToken::accent;
    case TodoDetailRole::muted: return ThemeToken::muted;
    case TodoDetailRole::link: return ThemeToken::link;
    default: return ThemeToken::body;
  }
}

std::string hint_key(std::string_view command, std::string_view fallback, const config::TuiKeyboardConfig& keyboard) {
  return command_help::chord_display_label(command_help::first_key_label_for_command(command, keyboard, fallback));
}

KeyHint hint_pair(std::string_view a, std::string_view fa, std::string_view b, std::string_view fb, std::string label,
                  const config::TuiKeyboardConfig& keyboard) {
  return KeyHint{{hint_key(a, fa, keyboard), hint_key(b, fb, keyboard)}, std::move(label), false};
}

tk::Block titled(std::string_view title, const tui_theme::Theme& theme) {
  tk::Block block;
  block.border_style = theme.to_style(ThemeToken::border);
  block.title = tk::Line{{tk::Span{fmt::format(" {} ", title), theme.to_style(ThemeToken::body)}}, {}, std::nullopt};
  return block;
}

void draw_line(tk::Rect row, tk::Buffer& buffer, tk::Line line) {
  tk::Paragraph p;
  p.text.lines.push_back(std::move(line));
  p.render(row, buffer);
}

tk::Line one_span(std::string text, tk::Style style) {
  return tk::Line{{tk::Span{std::move(text), style}}, {}, std::nullopt};
}

// The pane's scrollbar inside its border and, when the content does not fit, the column it is
// drawn in as a region of its own (drawn after the rows, so it wins over them there).
void pane_scrollbar(AppState& state, tk::Rect pane, tk::Rect inner, std::size_t total, std::size_t first,
                    HitTargetKind kind, tk::Buffer& buffer, const tui_theme::Theme& theme) {
  render_block_scrollbar(pane, total, first, inner.height, buffer, theme);
  if (total <= inner.height || inner.width == 0) return;
  state.viewport.hit_map.push_region(tk::Rect{static_cast<std::uint16_t>(inner.right() - 1), inner.y, 1, inner.height},
                                     HitTarget{kind, static_cast<std::uint32_t>(std::min<std::size_t>(total, UINT32_MAX))});
}

void render_list(AppState& state, tk::Rect area, tk::Buffer& buffer, const tui_theme::Theme& theme) {
  titled("Todos", theme).render(area, buffer);
  const tk::Rect inner = area.inner(tk::Margin{1, 1});
  if (inner.is_empty()) return;
  state.viewport.hit_map.push_region(inner, HitTarget{HitTargetKind::TodoViewerList});
  const std::vector<ProjectedTodo> rows = project_todos(state.todos);
  if (rows.empty()) {
    draw_line(inner, buffer, one_span("No todos", theme.to_style(ThemeToken::muted)));
    return;
  }
  const auto found = state.todo_viewer_selected ? std::ranges::find(rows, *state.todo_viewer_selected, &ProjectedTodo::id)
                                                : rows.end();
  const bool highlighted = found != rows.end();
  const std::size_t selected = highlighted ? static_cast<std::size_t>(found - rows.begin()) : 0;
  const std::size_t visible = inner.height;
  std::size_t scroll = std::min<std::size_t>(state.todo_viewer_scroll.value_or(0), rows.size() > visible ? rows.size() - visible : 0);
  if (selected < scroll) scroll = selected;
  if (selected >= scroll + visible) scroll = selected + 1 - visible;
  state.todo_viewer_scroll = std::min<std::size_t>(scroll, 65535);
  const std::uint16_t text_width = inner.width > 1 ? inner.width - 1 : 1;
  for (std::size_t i = scroll; i < rows.size() && i < scroll + visible; ++i) {
    const ProjectedTodo& row = rows[i];
    tk::Style style;
    if (highlighted && i == selected) {
      style = theme.to_style(ThemeToken::accent);
      style.add_modifier.insert(tk::Modifier::kReversed);
    } else {
      const bool plain = row.dependency_state == DependencyState::satisfied || row.status == core::TodoStatus::done;
      style = theme.to_style(plain ? ThemeToken::body : ThemeToken::dim);
    }
    const tk::Rect line{inner.x, static_cast<std::uint16_t>(inner.y + (i - scroll)), text_width, 1};
    draw_line(line, buffer, one_span(fmt::format("{} #{} {}", todo_status_box(row.status), row.id, row.title), style));
    state.viewport.hit_map.push_region(tk::Rect{inner.x, line.y, inner.width, 1},
                                       HitTarget{HitTargetKind::TodoViewerRow, 0, static_cast<std::uint32_t>(row.id)});
  }
  pane_scrollbar(state, area, inner, rows.size(), scroll, HitTargetKind::TodoViewerListScrollbar, buffer, theme);
}

void render_details(AppState& state, tk::Rect area, tk::Buffer& buffer, const tui_theme::Theme& theme) {
  titled("Details", theme).render(area, buffer);
  const tk::Rect inner = area.inner(tk::Margin{1, 1});
  if (inner.is_empty()) return;
  state.viewport.hit_map.push_region(inner, HitTarget{HitTargetKind::TodoViewerDetails});
  const bool listed = state.todo_viewer_selected &&
                      std::ranges::find(state.todos, *state.todo_viewer_selected, &core::TodoSnapshot::id) != state.todos.end();
  if (!listed) {
    draw_line(inner, buffer, one_span("No todo selected", theme.to_style(ThemeToken::warning)));
    return;
  }
  const std::uint16_t width = area.width > 3 ? area.width - 3 : 1;
  auto& cache = state.todo_detail_cache;
  if (!cache || cache->id != *state.todo_viewer_selected || cache->width != width || cache->revision != state.todos_revision) {
    cache = TodoDetailCache{*state.todo_viewer_selected, width, state.todos_revision,
                            wrapped_todo_detail_lines(state.todos, *state.todo_viewer_selected, width)};
  }
  const auto& lines = cache->lines;
  const std::size_t most = lines.size() > inner.height ? lines.size() - inner.height : 0;
  const std::size_t first = std::min<std::size_t>(state.todo_detail_scroll, most);
  for (std::size_t i = first; i < lines.size() && i < first + inner.height; ++i) {
    const tk::Rect row{inner.x, static_cast<std::uint16_t>(inner.y + (i - first)), inner.width, 1};
    draw_line(row, buffer, one_span(lines[i].text, theme.to_style(token_of(lines[i].role))));
    if (lines[i].target) {
      state.viewport.hit_map.push_region(row, HitTarget{HitTargetKind::TodoLink, 0, static_cast<std::uint32_t>(*lines[i].target)});
    }
  }
  pane_scrollbar(state, area, inner, lines.size(), first, HitTargetKind::TodoViewerDetailsScrollbar, buffer, theme);
}

void render_delete_box(const AppState& state, tk::Rect content, tk::Buffer& buffer, const tui_theme::Theme& theme) {
  if (!state.todo_delete_pending || content.width <= 23 || content.height <= 6) return;
  // The same geometry as the other small dialogs: centred, 60 to 72 columns wide.
  const std::uint16_t max_width = std::max<std::uint16_t>(1, std::min<std::uint16_t>(content.width - 2, 72));
  const std::uint16_t width = std::clamp<std::uint16_t>(68 + 4, std::min<std::uint16_t>(60, max_width), max_width);
  const std::uint16_t height = std::min<std::uint16_t>(content.height - 2, 4 + 4);
  const tk::Rect box{static_cast<std::uint16_t>(content.x + (content.width - width) / 2),
                     static_cast<std::uint16_t>(content.y + (content.height - height) / 2), width, height};
  // The panes below must not show through the box.
  tk::Clear{}.render(box, buffer);
  tk::Block block;
  block.style = theme.to_style(ThemeToken::floating_window_background);
  block.border_style = theme.to_style(ThemeToken::warning);
  block.title = tk::Line{{tk::Span{" Delete todo ", {}}}, {}, std::nullopt};
  block.render(box, buffer);
  const tk::Rect inner = box.inner(tk::Margin{1, 1}).inner(tk::Margin{1, 1});
  if (inner.is_empty()) return;
  tk::Text text;
  text.lines.push_back(one_span(fmt::format("Delete todo #{}?", *state.todo_delete_pending), theme.to_style(ThemeToken::warning)));
  const auto choice = [&](std::uint8_t index, std::string_view key, std::string_view label) {
    const bool on = state.todo_delete_choice == index;
    return tk::Line{{tk::Span{on ? "> " : "  ", theme.to_style(on ? ThemeToken::body : ThemeToken::muted)},
                     tk::Span{fmt::format("[{}]", key), theme.to_style(ThemeToken::accent)},
                     tk::Span{fmt::format(" {}", label), theme.to_style(ThemeToken::body)}},
                    {},
                    std::nullopt};
  };
  text.lines.push_back(choice(0, "1", "Delete"));
  text.lines.push_back(choice(1, "2", "Cancel"));
  const tk::Style accent = theme.to_style(ThemeToken::accent), muted = theme.to_style(ThemeToken::muted);
  text.lines.push_back(tk::Line{{tk::Span{"[Up]/[Down]", accent}, tk::Span{" Select  ", muted}, tk::Span{"[Enter]", accent},
                                 tk::Span{" Choose  ", muted}, tk::Span{"[Esc]", accent}, tk::Span{" Close", muted}},
                                {},
                                std::nullopt});
  tk::Paragraph p;
  p.text = std::move(text);
  p.render(inner, buffer);
}

}  // namespace

std::vector<StyledDetailLine> wrapped_todo_detail_lines(std::span<const core::TodoSnapshot> todos, std::uint64_t id,
                                                        std::uint16_t width) {
  std::vector<StyledDetailLine> out;
  for (const TodoDetailLine& line : todo_detail_lines(todos, id)) {
    // A dependency line keeps its two-space prefix on every row it wraps to.
    const bool prefixed = line.text.starts_with("  ");
    const std::string_view body = prefixed ? std::string_view(line.text).substr(2) : std::string_view(line.text);
    const std::string_view prefix = prefixed ? "  " : "";
    const std::uint16_t room = static_cast<std::uint16_t>(std::max<int>(1, std::max<int>(width, 1) - static_cast<int>(prefix.size())));
    std::vector<std::string> rows = body.empty() ? std::vector<std::string>{""} : tui_text::wrap_plain(body, "", room);
    if (rows.empty()) rows.emplace_back();
    for (std::string& row : rows) out.push_back({std::string(prefix) + row, line.role, line.target});
  }
  return out;
}

void render_todo_viewer(AppState& state, tk::Rect window, tk::Buffer& buffer, const tui_theme::Theme& theme,
                        const config::TuiKeyboardConfig& keyboard) {
  const std::vector<KeyHint> hints{
      hint_pair("todo-viewer-previous", "Up", "todo-viewer-next", "Down", "Select Todo", keyboard),
      hint_pair("todo-viewer-scroll-up", "PageUp", "todo-viewer-scroll-down", "PageDown", "Scroll Details", keyboard),
      KeyHint{{hint_key("todo-viewer-copy", "Ctrl+Y", keyboard)}, "Copy", false},
      KeyHint{{hint_key("todo-viewer-delete", "Delete", keyboard)}, "Delete", false},
      KeyHint{{hint_key("todo-close", "Esc", keyboard)}, "Close", false},
  };
  titled_block_with_footer("Todo", theme, key_hint_line(hints, window.width, state.help_footer_cycle_index, theme))
      .render(window, buffer);
  const tk::Rect content = window.inner(tk::Margin{1, 1});
  if (content.is_empty()) return;
  const auto left_width = static_cast<std::uint16_t>(content.width * 38 / 100);
  const tk::Rect left{content.x, content.y, left_width, content.height};
  const tk::Rect right{static_cast<std::uint16_t>(content.x + left_width), content.y,
                       static_cast<std::uint16_t>(content.width - left_width), content.height};
  render_list(state, left, buffer, theme);
  render_details(state, right, buffer, theme);
  render_delete_box(state, content, buffer, theme);
}

}  // namespace ow::cli::tui
