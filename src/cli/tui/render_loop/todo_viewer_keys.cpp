#include "cli/tui/render_loop/todo_viewer_keys.hpp"

#include "config/tui.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/link/spawn_actions.hpp"
#include "cli/tui/render_loop/clipboard_actions.hpp"
#include "cli/tui/render_loop/mouse_handler.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/state/todo_projection.hpp"

namespace ow::cli::tui {

namespace {

using ::ow::tui::KeyCodeKind;
using ::ow::tui::KeyModifiers;

constexpr std::uint16_t kDetailStep = 3;

bool is_char(const ::ow::tui::KeyEvent& key, char32_t c) {
  return key.code.kind() == KeyCodeKind::Char && key.code.character() == c;
}

TerminalOutcome select(AppState& s, std::optional<std::uint64_t> id) {
  if (!id || id == s.todo_viewer_selected) return {};
  s.todo_viewer_selected = id;
  s.todo_detail_scroll = 0;
  return {true};
}

void scroll_details(AppState& s, bool up) {
  s.todo_detail_scroll = up ? static_cast<std::uint16_t>(s.todo_detail_scroll > kDetailStep ? s.todo_detail_scroll - kDetailStep : 0)
                            : static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{s.todo_detail_scroll} + kDetailStep, 65535));
  // Past the end is clamped when drawn; keep the stored figure within the lines there are.
  if (s.todo_detail_cache && s.todo_detail_cache->id == s.todo_viewer_selected) {
    const std::size_t n = s.todo_detail_cache->lines.size();
    s.todo_detail_scroll = static_cast<std::uint16_t>(std::min<std::size_t>(s.todo_detail_scroll, n > 0 ? n - 1 : 0));
  }
}

void confirm_delete(TerminalContext& c) {
  AppState& s = c.state;
  const std::uint64_t id = *s.todo_delete_pending;
  s.todo_delete_pending.reset();
  s.todo_delete_choice = 1;
  s.status_flash = Flash::lasting(fmt::format("Deleting todo #{}", id), FlashLevel::info, c.now);
  spawn_todo_delete(c.tasks, id);
}

TerminalOutcome delete_key(TerminalContext& c, const ::ow::tui::KeyEvent& key) {
  AppState& s = c.state;
  const auto cancel = [&] {
    s.todo_delete_pending.reset();
    s.todo_delete_choice = 1;
    return TerminalOutcome{true};
  };
  switch (key.code.kind()) {
    case KeyCodeKind::Up:
    case KeyCodeKind::Down:
      s.todo_delete_choice = s.todo_delete_choice == 0 ? 1 : 0;
      return {true};
    case KeyCodeKind::Esc: return cancel();
    case KeyCodeKind::Enter:
      if (s.todo_delete_choice != 0) return cancel();
      confirm_delete(c);
      return {true};
    default: break;
  }
  if (is_char(key, U'1')) {
    confirm_delete(c);
    return {true};
  }
  if (is_char(key, U'2')) return cancel();
  return {};
}

const LayoutHitMap::Region* last_region(const AppState& s, HitTargetKind kind) {
  const auto& regions = s.viewport.hit_map.regions();
  for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
    if (it->target.kind == kind) return &*it;
  }
  return nullptr;
}

}  // namespace

bool is_todo_viewer_scrollbar(HitTargetKind kind) {
  return kind == HitTargetKind::TodoViewerListScrollbar || kind == HitTargetKind::TodoViewerDetailsScrollbar;
}

bool drag_todo_viewer_scrollbar(AppState& s, HitTargetKind kind, std::uint16_t row) {
  const LayoutHitMap::Region* bar = is_todo_viewer_scrollbar(kind) ? last_region(s, kind) : nullptr;
  if (bar == nullptr) return false;
  const std::uint64_t content = bar->target.first, height = bar->rect.height;
  if (height == 0 || content <= height) return false;
  const std::uint64_t most = content - height;
  if (kind == HitTargetKind::TodoViewerDetailsScrollbar) {
    const auto offset = static_cast<std::uint16_t>(
        std::min<std::uint64_t>({scrollbar_row_to_offset(row, bar->rect.y, bar->rect.height, content), most, 65535}));
    return std::exchange(s.todo_detail_scroll, offset) != offset;
  }
  const auto offset = static_cast<std::uint16_t>(
      std::min<std::uint64_t>({scrollbar_row_to_offset(row, bar->rect.y, bar->rect.height, most + 1), most, 65535}));
  const bool changed = std::exchange(s.todo_viewer_scroll, std::optional<std::uint64_t>(offset)) != offset;
  // The list is drawn around its selection: a selection out of the rows now shown moves onto
  // the nearest of them.
  const std::vector<ProjectedTodo> rows = project_todos(s.todos);
  if (offset >= rows.size()) return changed;
  const auto found = s.todo_viewer_selected ? std::ranges::find(rows, *s.todo_viewer_selected, &ProjectedTodo::id) : rows.end();
  const bool listed = found != rows.end();
  const std::size_t at = listed ? static_cast<std::size_t>(found - rows.begin()) : 0;
  const std::size_t last = std::min<std::size_t>(offset + height, rows.size()) - 1;
  if (listed && at >= offset && at <= last) return changed;
  return select(s, rows[std::clamp<std::size_t>(at, offset, last)].id).redraw || changed;
}

TerminalOutcome handle_todo_viewer_key(TerminalContext& c, const ::ow::tui::KeyEvent& key) {
  AppState& s = c.state;
  if (s.todo_delete_pending) return delete_key(c, key);
  const config::TuiKeyboardConfig& keyboard = c.config.keyboard;
  const auto matches = [&](std::string_view id) { return command_help::key_event_matches_command(id, key, keyboard); };
  if (matches("todo-close")) {
    s.dismiss_floating_window();
    return {true};
  }
  if (matches("todo-viewer-previous")) return select(s, adjacent_todo(s.todos, s.todo_viewer_selected, -1));
  if (matches("todo-viewer-next")) return select(s, adjacent_todo(s.todos, s.todo_viewer_selected, 1));
  if (matches("todo-viewer-scroll-up") || matches("todo-viewer-scroll-down")) {
    scroll_details(s, matches("todo-viewer-scroll-up"));
    return {true};
  }
  // Ctrl+Y exactly: a plain "y" does nothing here.
  if (key.modifiers == KeyModifiers::kCtrl && (is_char(key, U'y') || is_char(key, U'Y'))) {
    s.staged_copy_todo_text = copy_record_for_selected(s.todos, s.todo_viewer_selected);
    if (!s.staged_copy_todo_text) {
      s.status_flash = Flash::lasting("No todo selected to copy", FlashLevel::warning, c.now);
      return {true};
    }
    return copy_todo_text(c);
  }
  if (matches("todo-viewer-delete")) {
    if (!s.todo_viewer_selected ||
        std::ranges::find(s.todos, *s.todo_viewer_selected, &core::TodoSnapshot::id) == s.todos.end()) {
      return {};
    }
    s.todo_delete_pending = s.todo_viewer_selected;
    s.todo_delete_choice = 1;  // opened on Cancel, so that a stray Enter deletes nothing
    return {true};
  }
  return {};
}

TerminalOutcome handle_todo_viewer_mouse(TerminalContext& c, const MouseActionInput& m) {
  AppState& s = c.state;
  switch (m.kind) {
    case MouseKind::LeftPress:
      s.pointer = PointerState{true, false, m.column, m.row, m.column, m.row, m.target};
      return {drag_todo_viewer_scrollbar(s, m.target.kind, m.row)};
    case MouseKind::LeftRelease: {
      const bool held = std::exchange(s.pointer.button_held, false);
      // A drag that began on a scrollbar ends there: it selects no row it crosses.
      if (held && s.pointer.drag_moved && is_todo_viewer_scrollbar(s.pointer.press_target.kind)) {
        return {drag_todo_viewer_scrollbar(s, s.pointer.press_target.kind, m.row)};
      }
      if (m.target.kind == HitTargetKind::TodoViewerRow) {
        const bool dropped = s.todo_delete_pending.has_value();
        s.todo_delete_pending.reset();
        s.todo_delete_choice = 1;
        return {select(s, m.target.second).redraw || dropped};
      }
      if (m.target.kind == HitTargetKind::TodoLink && !s.todo_delete_pending) return select(s, m.target.second);
      return {};
    }
    case MouseKind::WheelUp:
    case MouseKind::WheelDown: {
      const bool up = m.kind == MouseKind::WheelUp;
      if (m.target.kind == HitTargetKind::TodoViewerDetails || m.target.kind == HitTargetKind::TodoLink ||
          m.target.kind == HitTargetKind::TodoViewerDetailsScrollbar) {
        scroll_details(s, up);
        return {true};
      }
      if (m.target.kind == HitTargetKind::TodoViewerList || m.target.kind == HitTargetKind::TodoViewerRow ||
          m.target.kind == HitTargetKind::TodoViewerListScrollbar) {
        return select(s, adjacent_todo(s.todos, s.todo_viewer_selected, up ? -1 : 1));
      }
      return {};
    }
    default: return {};
  }
}

}  // namespace ow::cli::tui
