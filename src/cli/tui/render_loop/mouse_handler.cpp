#include "cli/tui/render_loop/mouse_handler.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "cli/tui/interrogative_handler/interrogative_handler.hpp"
#include "cli/tui/interrogative_takeover/permission_choices.hpp"
#include "cli/tui/state/app_state.hpp"
#include "config/tui.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::uint16_t kPress = 0, kDrag = 1, kRelease = 2, kWheelUp = 3, kWheelDown = 4;

const LayoutHitMap::Region* region_of(const AppState& s, HitTargetKind kind) {
  const auto& regions = s.viewport.hit_map.regions();
  for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
    if (it->target.kind == kind) return &*it;
  }
  return nullptr;
}

// The conversation's scrollbar: its top row shows the oldest line, its last row the newest.
bool drag_conversation_scrollbar(AppState& s, std::uint16_t row) {
  const auto* bar = region_of(s, HitTargetKind::ConversationScrollbar);
  if (bar == nullptr) return false;
  const std::uint32_t max = s.viewport.conversation_max_scroll;
  const std::uint64_t mapped = scrollbar_row_to_offset(row, bar->rect.y, bar->rect.height, std::uint64_t{max} + 1);
  const auto offset = static_cast<std::uint32_t>(max - std::min<std::uint64_t>(mapped, max));
  s.navigation_selected.reset();
  if (offset == 0) s.viewport.new_messages_below = false;
  if (offset == s.viewport.conversation_scroll_offset) return false;
  s.viewport.conversation_scroll_offset = offset;
  return true;
}

// The prompt takes the pointer only while it is drawn, not under a takeover.
bool prompt_shown(const AppState& s) { return !s.interrogative_takeover.has_value(); }
bool in_prompt(HitTargetKind kind) { return kind == HitTargetKind::PromptBlock; }

bool drag_prompt_scrollbar(AppState& s, std::uint16_t row) {
  const auto* bar = region_of(s, HitTargetKind::PromptScrollbar);
  if (bar == nullptr || !prompt_shown(s)) return false;
  s.navigation_selected.reset();
  return s.prompt_input.move_cursor_to_scroll_fraction(row, bar->rect.y, bar->rect.height);
}

// The updates panel's scrollbar: its offset counts lines up from the newest entry.
bool drag_updates_scrollbar(AppState& s, std::uint16_t column, std::uint16_t row) {
  const HitTarget bar = s.viewport.hit_map.hit_test(column, row);
  if (bar.kind != HitTargetKind::UpdatesScrollbar) return false;
  const std::uint64_t content = static_cast<std::uint64_t>(std::max<std::int64_t>(bar.body_line, 0));
  const std::uint64_t room = content > bar.second ? content - bar.second : 0;
  const std::uint64_t mapped = scrollbar_row_to_offset(row, static_cast<std::uint16_t>(bar.first),
                                                       static_cast<std::uint16_t>(bar.second), room + 1);
  const std::uint64_t offset = room - std::min(mapped, room);
  if (offset == s.conversation_updates_scroll) return false;
  s.conversation_updates_scroll = offset;
  return true;
}

bool wheel_updates_panel(AppState& s, const HitTarget& panel, bool up) {
  const std::uint64_t content = static_cast<std::uint64_t>(std::max<std::int64_t>(panel.body_line, 0));
  const std::uint64_t room = content > panel.second ? content - panel.second : 0;
  std::uint64_t& offset = s.conversation_updates_scroll;
  const std::uint64_t next = up ? std::min(room, offset + kWheelStep) : (offset > kWheelStep ? offset - kWheelStep : 0);
  if (next == offset) return false;
  offset = next;
  return true;
}

MouseActionOutcome press(AppState& s, const MouseActionInput& m) {
  MouseActionOutcome out;
  out.redraw = s.text_selection.has_value() || s.drag_selection.has_value();
  s.text_selection.reset();
  s.drag_selection.reset();
  s.pointer = PointerState{true, false, m.column, m.row, m.column, m.row, m.target};
  switch (m.target.kind) {
    case HitTargetKind::SidebarPaneHeader:
      if (m.target.first >= 1 && m.target.first <= 3) {
        show_sidebar_pane(s, static_cast<std::uint8_t>(m.target.first));
        out.redraw = true;
      }
      break;
    case HitTargetKind::SidebarToggle:
    case HitTargetKind::MiniToggle:
      toggle_sidebar_visibility(s);
      out.redraw = true;
      break;
    case HitTargetKind::PromptBlock: {
      const bool focused = s.navigation_selected.has_value();
      s.navigation_selected.reset();
      out.redraw = close_sidebar_overlay(s) || focused || out.redraw;
      break;
    }
    default: break;
  }
  return out;
}

MouseActionOutcome drag(AppState& s, const MouseActionInput& m) {
  if (!s.pointer.button_held) return {};
  if (m.column == s.pointer.last_column && m.row == s.pointer.last_row) return {};
  const bool first_move = !std::exchange(s.pointer.drag_moved, true);
  s.pointer.last_column = m.column;
  s.pointer.last_row = m.row;
  // A drag carries no region: what lies under the pointer decides.
  const HitTargetKind under = s.viewport.hit_map.hit_test(m.column, m.row).kind;
  if (under == HitTargetKind::ConversationScrollbar) return {drag_conversation_scrollbar(s, m.row)};
  if (under == HitTargetKind::PromptScrollbar) return {drag_prompt_scrollbar(s, m.row)};
  if (under == HitTargetKind::UpdatesScrollbar) return {drag_updates_scrollbar(s, m.column, m.row)};
  if (in_prompt(under) && prompt_shown(s)) {
    // A selection in the prompt starts where the button went down there.
    if (!in_prompt(s.pointer.press_target.kind)) return {};
    if (first_move) s.prompt_input.anchor_selection_at_point(s.pointer.press_column, s.pointer.press_row);
    return {s.prompt_input.extend_selection_to_point(m.column, m.row)};
  }
  return {};
}

MouseActionOutcome release(AppState& s, const MouseActionInput& m) {
  if (!s.pointer.button_held) return {};
  s.pointer.button_held = false;
  if (s.pointer.drag_moved) {
    if (m.target.kind == HitTargetKind::ConversationScrollbar) return {drag_conversation_scrollbar(s, m.row)};
    if (m.target.kind == HitTargetKind::PromptScrollbar) return {drag_prompt_scrollbar(s, m.row)};
    if (m.target.kind == HitTargetKind::UpdatesScrollbar) return {drag_updates_scrollbar(s, m.column, m.row)};
    // The prompt's selection ends at the release; copying it comes with the clipboard.
    if (in_prompt(s.pointer.press_target.kind) && in_prompt(m.target.kind) && prompt_shown(s)) {
      return {s.prompt_input.extend_selection_to_point(m.column, m.row)};
    }
    return {};
  }
  if (m.target != s.pointer.press_target) return {};  // not a click
  bool changed = false;
  switch (m.target.kind) {
    case HitTargetKind::ConversationScrollbar: changed = drag_conversation_scrollbar(s, m.row); break;
    case HitTargetKind::PromptScrollbar: changed = drag_prompt_scrollbar(s, m.row); break;
    case HitTargetKind::PromptBlock:
      // A click puts the cursor where it fell.
      if (prompt_shown(s)) changed = s.prompt_input.move_cursor_to_point(m.column, m.row);
      break;
    case HitTargetKind::JumpToEnd:
      changed = s.viewport.conversation_scroll_offset != 0 || s.viewport.new_messages_below;
      s.viewport.conversation_scroll_offset = 0;
      s.viewport.new_messages_below = false;
      break;
    case HitTargetKind::StatusSegment:
      if (m.target.first == static_cast<std::uint32_t>(config::TuiStatusLineKind::model)) {
        // The model label starts the model-option command in the prompt.
        close_sidebar_overlay(s);
        s.navigation_selected.reset();
        s.prompt_input.replace_with("/model-option ");
        s.prompt_history.reset_navigation();
        s.recompute_prompt_typeahead();
        changed = true;
        break;
      }
      changed = close_sidebar_overlay(s);
      break;
    case HitTargetKind::StatusLine:
      // The flash is drawn over the whole row: a click there dismisses it.
      changed = s.status_flash.has_value() || close_sidebar_overlay(s);
      s.status_flash.reset();
      break;
    case HitTargetKind::UpdatesToggle: {
      const bool open = s.conversation_updates_open;
      s.toggle_conversation_updates();
      changed = open != s.conversation_updates_open;
      break;
    }
    case HitTargetKind::Conversation:
    case HitTargetKind::Card: changed = close_sidebar_overlay(s); break;
    default: break;
  }
  return {changed};
}

MouseActionOutcome wheel(AppState& s, const MouseActionInput& m, bool up) {
  if (s.interrogative_takeover) {
    if (s.pending_interrogative && ask_questions(*s.pending_interrogative)) {
      return {scroll_interrogative_context_line(s, up)};
    }
    // Only the permission view has a context to scroll so far; the wheel stays with the takeover.
    if (!s.pending_interrogative || permission_tool_call(*s.pending_interrogative) == nullptr) return {};
    const std::int64_t step = up ? -static_cast<std::int64_t>(kWheelStep) : static_cast<std::int64_t>(kWheelStep);
    return {s.interrogative_takeover->scroll_permission(step)};
  }
  if (m.target.kind == HitTargetKind::UpdatesPanel || m.target.kind == HitTargetKind::UpdatesScrollbar) {
    return {wheel_updates_panel(s, m.target, up)};
  }
  if (m.target.kind == HitTargetKind::PromptBlock || m.target.kind == HitTargetKind::PromptScrollbar) return {};
  if (up) {
    scroll_conversation_up(s, kWheelStep);
  } else {
    scroll_conversation_down(s, kWheelStep);
  }
  // The scroll shows on the next frame the loop draws anyway.
  return {};
}

}  // namespace

std::uint64_t scrollbar_row_to_offset(std::uint16_t row, std::uint16_t top, std::uint16_t height,
                                      std::uint64_t positions) {
  if (row <= top || height < 2 || positions == 0) return 0;
  const std::uint32_t last = std::min<std::uint32_t>(std::uint32_t{top} + height - 1, 65534);
  if (row >= last) return positions - 1;
  const std::uint64_t span = positions - 1;
  const std::uint64_t delta = row - top;
  const std::uint64_t product =
      span != 0 && delta > std::numeric_limits<std::uint64_t>::max() / span ? std::numeric_limits<std::uint64_t>::max()
                                                                            : delta * span;
  return std::min<std::uint64_t>(product / (height - 1u), positions - 1);
}

// A moved conversation is drawn by the loop's coalesced redraw, not at once per notch.
bool mark_scrolled(AppState& s, std::uint32_t before) {
  if (s.viewport.conversation_scroll_offset == before) return false;
  s.fast_redraw_pending = true;
  return true;
}

bool close_sidebar_overlay(AppState& s) {
  if (!s.sidebar_narrow || !s.sidebar_overlay_open) return false;
  s.sidebar_overlay_open = false;
  return true;
}

void toggle_sidebar_visibility(AppState& s) {
  if (s.sidebar_narrow) {
    s.sidebar_overlay_open = !s.sidebar_overlay_open;
    return;
  }
  s.sidebar_visible = !s.sidebar_visible;
  s.sidebar_overlay_open = false;
}

void show_sidebar_pane(AppState& s, std::uint8_t pane) {
  if (pane < 1 || pane > 3) return;
  const std::size_t section = pane - 1u;
  if (s.sidebar_narrow ? !s.sidebar_overlay_open : !s.sidebar_visible) {
    if (s.sidebar_narrow) {
      s.sidebar_overlay_open = true;
    } else {
      s.sidebar_visible = true;
    }
    s.sidebar_sections_expanded.expand(section);
    return;
  }
  s.sidebar_sections_expanded.toggle(section);
}

bool scroll_conversation_up(AppState& s, std::uint32_t lines) {
  SurfaceViewport& v = s.viewport;
  const std::uint32_t before = v.conversation_scroll_offset;
  const std::uint32_t step = std::max<std::uint32_t>(lines, 1);
  v.conversation_scroll_offset = before < v.conversation_max_scroll
                                     ? static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                           v.conversation_max_scroll, std::uint64_t{before} + step))
                                     : v.conversation_max_scroll;
  return mark_scrolled(s, before);
}

bool scroll_conversation_down(AppState& s, std::uint32_t lines) {
  SurfaceViewport& v = s.viewport;
  const std::uint32_t before = v.conversation_scroll_offset;
  const std::uint32_t step = std::max<std::uint32_t>(lines, 1);
  v.conversation_scroll_offset = before > step ? before - step : 0;
  if (v.conversation_scroll_offset == 0) v.new_messages_below = false;
  return mark_scrolled(s, before);
}

MouseActionOutcome handle_mouse_action(AppState& state, const MouseActionInput& mouse) {
  switch (mouse.kind) {
    case kPress: return press(state, mouse);
    case kDrag: return drag(state, mouse);
    case kRelease: return release(state, mouse);
    case kWheelUp: return wheel(state, mouse, true);
    case kWheelDown: return wheel(state, mouse, false);
    default: return {};
  }
}

}  // namespace ow::cli::tui
