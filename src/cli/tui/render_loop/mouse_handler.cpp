#include "cli/tui/render_loop/mouse_handler.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <utility>

#include "cli/tui/interrogative_handler/interrogative_handler.hpp"
#include "cli/tui/interrogative_takeover/permission_choices.hpp"
#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/render_loop/todo_viewer_keys.hpp"
#include "cli/tui/sidebar/sidebar.hpp"
#include "cli/tui/state/todo_viewer_state.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/selection.hpp"
#include "cli/tui/surface/surface_types.hpp"
#include "cli/tui/surface/truncate.hpp"
#include "config/tui.hpp"

namespace ow::cli::tui {

namespace {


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

// The question form's context scrollbar: its top row shows the context's first line.
bool drag_context_scrollbar(AppState& s, std::uint16_t column, std::uint16_t row) {
  const HitTarget bar = s.viewport.hit_map.hit_test(column, row);
  if (bar.kind != HitTargetKind::InterrogativeContextScrollbar || bar.second == 0) return false;
  const std::optional<ScrollTriple> t = interrogative_context_scroll(s);
  if (!t || t->content <= t->viewport) return false;
  const std::uint64_t positions = std::uint64_t{t->content} - t->viewport + 1;
  return drag_interrogative_context_scrollbar(
      s, scrollbar_row_to_offset(row, static_cast<std::uint16_t>(bar.first), static_cast<std::uint16_t>(bar.second),
                                 positions));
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

// A stored click of the same kind within the window is a double-click: it fires once and is
// forgotten, so a third click starts a new pair. Otherwise this click is stored.
bool second_click(std::optional<StoredClick>& stored, const StoredClick& click, rt::Instant now,
                  bool (*same)(const StoredClick&, const StoredClick&)) {
  if (stored && same(*stored, click) && now >= stored->at && now - stored->at <= kDoubleClickWindow) {
    stored.reset();
    return true;
  }
  stored = click;
  return false;
}

bool same_target(const StoredClick& a, const StoredClick& b) { return a.target == b.target; }
bool same_card(const StoredClick& a, const StoredClick& b) { return a.target.card == b.target.card; }
bool same_cell(const StoredClick& a, const StoredClick& b) { return a.column == b.column && a.row == b.row; }
bool same_destination(const StoredClick& a, const StoredClick& b) { return a.destination == b.destination; }
bool always(const StoredClick&, const StoredClick&) { return true; }

// The region of the card under the point, for the head rows it shows.
const LayoutHitMap::Region* card_region_at(const AppState& s, std::uint16_t column, std::uint16_t row) {
  const auto& regions = s.viewport.hit_map.regions();
  for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
    const ::ow::tui::Rect& r = it->rect;
    if (column >= r.x && column - r.x < r.width && row >= r.y && row - r.y < r.height) {
      return it->target.kind == HitTargetKind::Card ? &*it : nullptr;
    }
  }
  return nullptr;
}

// Flips a card between collapsed and expanded, from the state it is drawn in.
void toggle_card(AppState& s, const CardKey& key) {
  const bool by_default = s.expand_file_edit_cards && s.card_expanded_by_default(key);
  set_card_expanded(s.card_expansion, key, !is_card_expanded(s.card_expansion, key, by_default));
}

bool click_card(AppState& s, const MouseActionInput& m, rt::Instant now, MouseActionOutcome& out) {
  bool changed = close_sidebar_overlay(s);
  if (second_click(s.clicks.card, StoredClick{m.target, m.column, m.row, {}, now}, now, same_card)) {
    // What the card offers to copy is worked out with the display settings; a card with
    // nothing to copy takes the focus there.
    out.copy_card = m.target.card;
    return changed;
  }
  const LayoutHitMap::Region* region = card_region_at(s, m.column, m.row);
  if (region && m.row - region->rect.y < static_cast<int>(region->target.second)) {
    toggle_card(s, m.target.card);
    changed = true;
  }
  return changed;
}

// The flags pane lists the newest entries first.
std::optional<std::string> flag_row_path(const AppState& s, std::uint32_t row) {
  if (row >= s.flagged_files.size()) return std::nullopt;
  const std::filesystem::path path(s.flagged_files[s.flagged_files.size() - 1 - row].path);
  if (path.is_absolute() || s.project_cwd.empty()) return path.string();
  return (std::filesystem::path(s.project_cwd) / path).string();
}

// The first click on a link selects it; a second one on the same destination copies it.
void click_link(AppState& s, const MouseActionInput& m, rt::Instant now, MouseActionOutcome& out) {
  if (m.target.first >= s.link_targets.size()) return;  // gone since the frame was drawn
  const std::string& destination = s.link_targets[m.target.first];
  if (second_click(s.clicks.link, StoredClick{m.target, m.column, m.row, destination, now}, now, same_destination)) {
    out.copy_link = destination;
    return;
  }
  s.status_flash = Flash::lasting(
      "link selected. Click again to copy (" + truncate_path_for_flash(destination) + ")",
      FlashLevel::info, now);
}

std::optional<PaneSelection>* pane_selection_of(AppState& s) {
  return s.interrogative_takeover ? &s.interrogative_takeover->pane_selection() : nullptr;
}

bool clear_pane_selection(AppState& s) {
  std::optional<PaneSelection>* selection = pane_selection_of(s);
  if (!selection || !*selection) return false;
  selection->reset();
  return true;
}

// The region of the takeover pane the press went down in, as the last frame drew it.
const LayoutHitMap::Region* pane_region(const AppState& s, std::uint32_t pane) {
  const auto& regions = s.viewport.hit_map.regions();
  for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
    if (it->target.kind == HitTargetKind::InterrogativeContext && it->target.second == pane) return &*it;
  }
  return nullptr;
}

// A drag that started in a text pane of the takeover: the press point maps as it is, the
// pointer is kept inside the pane first, so a drag past its edge selects to the edge.
bool extend_pane_selection(AppState& s, std::uint16_t column, std::uint16_t row) {
  const bool had = s.text_selection.has_value() || (pane_selection_of(s) && *pane_selection_of(s));
  std::optional<PaneSelection>* selection = pane_selection_of(s);
  const LayoutHitMap::Region* region = pane_region(s, s.pointer.press_target.second);
  const auto pane = static_cast<TakeoverPane>(s.pointer.press_target.second);
  if (!selection || !region || s.pointer.press_target.second >= kTakeoverPanes) {
    s.text_selection.reset();
    clear_pane_selection(s);
    return had;
  }
  const ::ow::tui::Rect& r = region->rect;
  const std::uint32_t offset = region->target.first;
  std::optional<SelectionPoint> anchor;
  if (*selection && (*selection)->pane == pane) {
    anchor = SelectionPoint{(*selection)->anchor_line, (*selection)->anchor_column};
  } else {
    anchor = pane_selection_point(s, pane, r, s.pointer.press_column, s.pointer.press_row, offset);
  }
  // The pointer is kept on the pane's text: its rows (the region may be taller than they are)
  // and one column past its right edge, so a row's last character can be taken.
  const std::size_t lines = s.interrogative_takeover->pane_rows(pane).size();
  const std::uint32_t shown = lines > offset ? static_cast<std::uint32_t>(std::min<std::size_t>(lines - offset, r.height)) : 1;
  const auto clamped_column = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(column, r.x, std::uint32_t{r.x} + r.width));
  const auto clamped_row = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(row, r.y, std::uint32_t{r.y} + shown - 1));
  const std::optional<SelectionPoint> focus =
      anchor ? pane_selection_point(s, pane, r, clamped_column, clamped_row, offset) : std::nullopt;
  if (!anchor || !focus) {
    s.text_selection.reset();
    clear_pane_selection(s);
    return had;
  }
  s.text_selection.reset();
  const PaneSelection next{pane, anchor->line, anchor->column, focus->line, focus->column};
  if (*selection == next) return false;
  *selection = next;
  return true;
}

// The selection from the press point to the pointer, when the press was on a card: the anchor
// stays where an earlier drag of the same selection put it. A point that maps to no text
// clears it. True when the selection changed.
bool extend_selection_to_point(AppState& s, std::uint16_t column, std::uint16_t row) {
  if (s.pointer.press_target.kind == HitTargetKind::InterrogativeContext) return extend_pane_selection(s, column, row);
  const bool had = s.text_selection.has_value();
  if (s.pointer.press_target.kind != HitTargetKind::Card) {
    s.text_selection.reset();
    return clear_pane_selection(s) || had;
  }
  const CardKey& key = s.pointer.press_target.card;
  const LayoutHitMap& hits = s.viewport.hit_map;
  std::optional<SelectionPoint> anchor;
  if (s.text_selection && s.text_selection->card == key) {
    anchor = SelectionPoint{s.text_selection->anchor_line, s.text_selection->anchor_column};
  } else {
    anchor = selection_point(s, hits, s.pointer.press_column, s.pointer.press_row, key);
  }
  const std::optional<SelectionPoint> focus = anchor ? selection_point(s, hits, column, row, key) : std::nullopt;
  if (!anchor || !focus) {
    s.text_selection.reset();
    return had;
  }
  const TextSelection next{key, anchor->line, anchor->column, focus->line, focus->column};
  if (s.text_selection == next) return false;
  s.text_selection = next;
  return true;
}

MouseActionOutcome press(AppState& s, const MouseActionInput& m) {
  MouseActionOutcome out;
  out.redraw = s.text_selection.has_value() || s.drag_selection.has_value();
  s.text_selection.reset();
  s.drag_selection.reset();
  out.redraw = clear_pane_selection(s) || out.redraw;
  s.pointer = PointerState{true, false, m.column, m.row, m.column, m.row, m.target};
  switch (m.target.kind) {
    case HitTargetKind::SidebarPaneHeader:
      if (m.target.first >= 1 && m.target.first <= 3) {
        show_sidebar_pane(s, static_cast<std::uint8_t>(m.target.first));
        out.redraw = true;
      }
      break;
    case HitTargetKind::SidebarJobLink:
      out.copy_job_url = sidebar_job_copy_url(s, m.target.first);
      break;
    case HitTargetKind::SidebarJob:
      // An empty handle: the row is gone since the frame was drawn.
      out.open_job = sidebar_job_handle(s, m.target.first).value_or(std::string());
      break;
    case HitTargetKind::SidebarTodo:
      // A todo gone since the frame was drawn opens nothing.
      if (std::ranges::find(s.todos, std::uint64_t{m.target.second}, &core::TodoSnapshot::id) != s.todos.end()) {
        open_todo_viewer_on(s, m.target.second);
        out.redraw = true;
      }
      break;
    case HitTargetKind::SidebarToggle:
    case HitTargetKind::MiniToggle:
      toggle_sidebar_visibility(s);
      out.redraw = true;
      break;
    case HitTargetKind::InterrogativeContextToggle:
      out.redraw = toggle_interrogative_context(s) || out.redraw;
      break;
    case HitTargetKind::PromptBlock: {
      const bool focused = s.navigation_selected.has_value();
      s.navigation_selected.reset();
      const bool selected = prompt_shown(s) && s.prompt_input.take_selection();
      out.redraw = close_sidebar_overlay(s) || focused || selected || out.redraw;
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
  if (under == HitTargetKind::InterrogativeContextScrollbar) return {drag_context_scrollbar(s, m.column, m.row)};
  // The todo viewer's scrollbars follow the row even when the pointer slips off their column.
  if (s.floating_window == FloatingWindow::TodoViewer) {
    const HitTargetKind bar = is_todo_viewer_scrollbar(under) ? under : s.pointer.press_target.kind;
    if (is_todo_viewer_scrollbar(bar)) return {drag_todo_viewer_scrollbar(s, bar, m.row)};
  }
  if (in_prompt(under) && prompt_shown(s)) {
    // A selection in the prompt starts where the button went down there.
    if (!in_prompt(s.pointer.press_target.kind)) return {};
    if (first_move) s.prompt_input.anchor_selection_at_point(s.pointer.press_column, s.pointer.press_row);
    return {s.prompt_input.extend_selection_to_point(m.column, m.row)};
  }
  return {extend_selection_to_point(s, m.column, m.row)};
}

MouseActionOutcome release(AppState& s, const MouseActionInput& m, rt::Instant now,
                           const config::TuiKeyboardConfig& keyboard) {
  if (!s.pointer.button_held) return {};
  s.pointer.button_held = false;
  if (s.pointer.drag_moved) {
    if (m.target.kind == HitTargetKind::ConversationScrollbar) return {drag_conversation_scrollbar(s, m.row)};
    if (m.target.kind == HitTargetKind::PromptScrollbar) return {drag_prompt_scrollbar(s, m.row)};
    if (m.target.kind == HitTargetKind::UpdatesScrollbar) return {drag_updates_scrollbar(s, m.column, m.row)};
    if (m.target.kind == HitTargetKind::InterrogativeContextScrollbar) {
      return {drag_context_scrollbar(s, m.column, m.row)};
    }
    // The prompt's selection ends at the release and is copied when it holds text; a release
    // elsewhere drops it.
    if (in_prompt(s.pointer.press_target.kind) && prompt_shown(s)) {
      MouseActionOutcome out;
      if (in_prompt(m.target.kind)) {
        out.redraw = s.prompt_input.extend_selection_to_point(m.column, m.row);
        if (s.prompt_input.selected_copy_text()) out.prompt_copy = 0;
      } else {
        out.redraw = s.prompt_input.take_selection();
      }
      return out;
    }
    // Copy on select: a finished selection with text is copied, one without is dropped.
    MouseActionOutcome out;
    out.redraw = extend_selection_to_point(s, m.column, m.row);
    if (selected_text(s)) {
      out.copy_selection = true;
    } else if (s.text_selection || clear_pane_selection(s)) {
      s.text_selection.reset();
      out.redraw = true;
    }
    return out;
  }
  if (m.target != s.pointer.press_target) return {};  // not a click
  MouseActionOutcome out;
  bool changed = false;
  switch (m.target.kind) {
    case HitTargetKind::ConversationScrollbar: changed = drag_conversation_scrollbar(s, m.row); break;
    case HitTargetKind::PromptScrollbar: changed = drag_prompt_scrollbar(s, m.row); break;
    case HitTargetKind::PromptBlock:
      if (!prompt_shown(s)) break;
      // A second click on the same cell copies the whole prompt; a single one puts the cursor there.
      if (second_click(s.clicks.prompt, StoredClick{m.target, m.column, m.row, {}, now}, now, same_cell)) {
        out.prompt_copy = 1;
        break;
      }
      changed = s.prompt_input.move_cursor_to_point(m.column, m.row);
      break;
    case HitTargetKind::SidebarSessionLine:
      out.copy_session_id = second_click(s.clicks.session_label, StoredClick{m.target, m.column, m.row, {}, now}, now, always);
      break;
    case HitTargetKind::SidebarFlaggedFile:
      if (!flag_row_path(s, m.target.first)) break;  // gone since the frame was drawn
      if (second_click(s.clicks.flag_row, StoredClick{m.target, m.column, m.row, {}, now}, now, same_target)) {
        out.copy_flag_path = flag_row_path(s, m.target.first);
      }
      break;
    case HitTargetKind::Link: click_link(s, m, now, out); changed = true; break;
    case HitTargetKind::JumpToEnd:
      changed = s.viewport.conversation_scroll_offset != 0 || s.viewport.new_messages_below;
      s.viewport.conversation_scroll_offset = 0;
      s.viewport.new_messages_below = false;
      break;
    case HitTargetKind::StatusSegment:
      if (m.target.first == static_cast<std::uint32_t>(config::TuiStatusLineKind::facet) ||
          m.target.first == static_cast<std::uint32_t>(config::TuiStatusLineKind::permissions)) {
        const bool facet = m.target.first == static_cast<std::uint32_t>(config::TuiStatusLineKind::facet);
        const MouseActionOutcome opened = open_or_cycle_slash_argument_typeahead(s, facet ? TypeaheadKind::Facet : TypeaheadKind::Permissions, now, keyboard);
        changed = opened.redraw;
        break;
      }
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
    case HitTargetKind::UpdatesDismiss:
      // The close mark: what the bar shows counts as seen; a longer list brings it back.
      changed = s.conversation_updates_seen.state != 0;
      s.conversation_updates_seen = ConversationUpdatesSeen{0, s.conversation_updates.size(), s.clear_generation};
      s.conversation_updates_open = false;
      s.conversation_updates_scroll = 0;
      break;
    case HitTargetKind::UpdatesToggle: {
      const bool open = s.conversation_updates_open;
      s.toggle_conversation_updates();
      changed = open != s.conversation_updates_open;
      break;
    }
    case HitTargetKind::Conversation: changed = close_sidebar_overlay(s); break;
    case HitTargetKind::Card: changed = click_card(s, m, now, out); break;
    default: break;
  }
  out.redraw = out.redraw || changed;
  return out;
}

MouseActionOutcome wheel(AppState& s, const MouseActionInput& m, bool up) {
  if (s.interrogative_takeover) {
    if (s.pending_interrogative && ask_questions(*s.pending_interrogative)) {
      return {scroll_interrogative_context_line(s, up)};
    }
    // The plan text and the goal summary move a line a notch.
    if (interrogative_context_scroll(s)) return {scroll_interrogative_context_line(s, up)};
    // Otherwise only the permission view has something to scroll; the wheel stays with the takeover.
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

MouseActionOutcome open_or_cycle_slash_argument_typeahead(AppState& s, TypeaheadKind kind, rt::Instant now,
                                                          const config::TuiKeyboardConfig& keyboard) {
  MouseActionOutcome out;
  out.redraw = true;
  if (s.prompt_typeahead == kind && s.typeahead_picker_state) {
    s.select_next_typeahead_candidate();
    return out;
  }
  if (kind == TypeaheadKind::Facet) {
    s.open_facet_argument_typeahead();
    return out;
  }
  const bool other_argument_typeahead = is_argument_typeahead(s.prompt_typeahead) && s.typeahead_picker_state;
  if (s.prompt_input.is_empty() || other_argument_typeahead) {
    s.open_slash_argument_typeahead(kind);
    return out;
  }
  const char* refusal = kind == TypeaheadKind::Model         ? "Model typeahead only opens from an empty prompt."
                        : kind == TypeaheadKind::Permissions ? "Permissions typeahead only opens from an empty prompt."
                                    : "This typeahead only opens from an empty prompt.";
  s.status_flash = Flash::lasting(
      std::string(refusal) + " Press " + command_help::first_key_label_for_command("cut-prompt", keyboard, "Ctrl+Shift+Y") +
          " to capture your prompt first.",
      FlashLevel::info, now);
  return out;
}

MouseActionOutcome handle_mouse_action(AppState& state, const MouseActionInput& mouse, rt::Instant now,
                                       const config::TuiKeyboardConfig& keyboard) {
  switch (mouse.kind) {
    case MouseKind::LeftPress: return press(state, mouse);
    case MouseKind::LeftDrag: return drag(state, mouse);
    case MouseKind::LeftRelease: return release(state, mouse, now, keyboard);
    case MouseKind::WheelUp: return wheel(state, mouse, true);
    case MouseKind::WheelDown: return wheel(state, mouse, false);
  }
  return {};
}

}  // namespace ow::cli::tui
