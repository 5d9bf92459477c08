#include "cli/tui/render_loop/jobs_viewer_keys.hpp"

#include <algorithm>
#include <limits>

#include "cli/tui/jobs_viewer/render.hpp"
#include "cli/tui/link/jobs_viewer_requests.hpp"
#include "cli/tui/render_loop/mouse_handler.hpp"
#include "cli/tui/render_loop/clipboard_actions.hpp"
#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

namespace jobs_keys {

namespace jv = jobs_viewer;
using ::ow::tui::KeyCodeKind;
using ::ow::tui::KeyModifiers;

constexpr std::uint64_t kPageStep = 4096;
constexpr std::uint16_t kDetailPage = 20;
constexpr std::uint16_t kWheelLines = 3;

constexpr std::uint8_t kAnyModifier = KeyModifiers::kShift | KeyModifiers::kCtrl | KeyModifiers::kAlt |
                                      KeyModifiers::kSuper | KeyModifiers::kHyper | KeyModifiers::kMeta;

std::uint16_t add_u16(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{a} + b, 65535));
}
std::uint16_t sub_u16(std::uint16_t a, std::uint16_t b) { return a > b ? a - b : 0; }

bool jobs_key_is(const ::ow::tui::KeyEvent& key, char32_t lower) {
  if (key.code.kind() != KeyCodeKind::Char) return false;
  const char32_t c = key.code.character();
  return c == lower || (lower >= U'a' && lower <= U'z' && c == lower - 32);
}

void request_output(TerminalContext& c) { jv::request_selected_job_output(c.state, c.tasks); }

// Moves the output to `offset` away from the tail.
TerminalOutcome page_output(TerminalContext& c, std::uint64_t offset) {
  JobsViewerMk2State& v = c.state.jobs_viewer;
  v.following = false;
  v.paged = true;
  v.output_offset = offset;
  request_output(c);
  return {true};
}

// The selected sub-agent's conversation, when its history arrived.
SubagentViewState* selected_view(AppState& s) {
  const std::optional<std::string> handle = jv::selected_subagent_handle(s);
  if (!handle) return nullptr;
  const auto it = s.subagent_views.find(*handle);
  return it == s.subagent_views.end() ? nullptr : &it->second;
}

// PageUp and PageDown move a sub-agent's conversation by this many lines.
constexpr std::uint32_t kHistoryPage = 20;

std::uint32_t add_u32(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

TerminalOutcome command_key(TerminalContext& c, const ::ow::tui::KeyEvent& key) {
  AppState& s = c.state;
  JobsViewerMk2State& v = s.jobs_viewer;
  const bool detail = v.detail_focused;
  const bool subagent = jv::selected_job_is_subagent(s);
  const bool output = jv::selected_job_supports_output(s);
  const DeriveOptions options = derive_options_of(c.config);
  switch (key.code.kind()) {
    case KeyCodeKind::Left:
      if (detail) return {subagent && jv::toggle_subagent_card_expansion(s, false)};
      if (jv::toggle_selected_job_fold(s, false)) return {true};
      if (!output) return {};
      v.output_offset = 0;
      request_output(c);
      return {true};
    case KeyCodeKind::Right:
      if (detail) return {subagent && jv::toggle_subagent_card_expansion(s, true)};
      return {jv::toggle_selected_job_fold(s, true)};
    case KeyCodeKind::Up:
    case KeyCodeKind::Down:
      if (detail) {
        if (subagent) jv::navigate_subagent_cards(s, key.code.kind() == KeyCodeKind::Up ? CardNavigation::Previous : CardNavigation::Next, options);
        return {true};
      }
      jv::select_adjacent_job(s, key.code.kind() == KeyCodeKind::Up ? -1 : 1);
      jv::request_selected_job_detail(s, c.tasks);
      return {true};
    case KeyCodeKind::Home:
      if (detail && !subagent) {
        v.detail_scroll = 0;
        return {true};
      }
      if (!output) return {};
      return page_output(c, 0);
    case KeyCodeKind::End:
      if (detail && !subagent) {
        v.detail_scroll = kDetailScrollEnd;
        return {true};
      }
      if (!output) return {};
      v.following = true;
      v.paged = false;
      v.final_follow_done = false;
      v.last_follow_at.reset();
      v.output_offset = follow_tail_offset(v.output_page ? v.output_page->total : 0);
      request_output(c);
      return {true};
    case KeyCodeKind::PageUp:
      if (detail) {
        if (!subagent) v.detail_scroll = sub_u16(v.detail_scroll, kDetailPage);
        if (SubagentViewState* view = subagent ? selected_view(s) : nullptr) {
          view->scroll_offset = add_u32(view->scroll_offset, kHistoryPage);
        }
        return {true};
      }
      if (!output) return {};
      return page_output(c, v.output_offset > kPageStep ? v.output_offset - kPageStep : 0);
    case KeyCodeKind::PageDown:
      if (detail) {
        if (!subagent) v.detail_scroll = add_u16(v.detail_scroll, kDetailPage);
        if (SubagentViewState* view = subagent ? selected_view(s) : nullptr) {
          view->scroll_offset = view->scroll_offset > kHistoryPage ? view->scroll_offset - kHistoryPage : 0;
        }
        return {true};
      }
      if (!output) return {};
      return page_output(c, v.output_offset > std::numeric_limits<std::uint64_t>::max() - kPageStep
                                ? std::numeric_limits<std::uint64_t>::max()
                                : v.output_offset + kPageStep);
    case KeyCodeKind::Tab:
      if (detail) {
        jv::exit_subagent_navigation(s);
        v.detail_focused = false;
      } else if (v.narrow || selected_view(s)) {
        v.detail_focused = true;
        jv::enter_subagent_navigation(s, options);
      }
      return {true};
    case KeyCodeKind::Esc:
      if (!v.search_text.empty()) {
        v.search_active = false;
        v.search_text.clear();
        jv::normalize_jobs_mk2_selection(s);
        return {true};
      }
      if (detail) {
        jv::exit_subagent_navigation(s);
        v.detail_focused = false;
        return {true};
      }
      s.dismiss_floating_window();
      return {true};
    case KeyCodeKind::Char: break;
    default: return {};
  }
  if (key.code.character() == U' ') {
    if (!output) return {};
    v.output_channel =
        v.output_channel == core::JobOutputChannel::Stdout ? core::JobOutputChannel::Stderr : core::JobOutputChannel::Stdout;
    v.output_offset = 0;
    request_output(c);
    return {true};
  }
  if (key.code.character() == U'/') {
    if (detail) return {};
    v.search_active = true;
    return {true};
  }
  if (jobs_key_is(key, U'a')) {
    v.active_only = !v.active_only;
    jv::normalize_jobs_mk2_selection(s);
    return {true};
  }
  if (jobs_key_is(key, U'c')) {
    if (!v.selected_handle) return {};
    const JobRow* row = jv::find_job(s, *v.selected_handle);
    if (!row || !jv::job_can_stop(row->job.status)) return {};
    v.stop_target = row->job.handle;
    v.stop_target_sub = v.selected_sub;
    v.stop_focus = 1;
    return {true};
  }
  if (jobs_key_is(key, U'h') && (key.modifiers & (KeyModifiers::kCtrl | KeyModifiers::kAlt)) == 0) {
    if (!selected_view(s)) return {};
    v.compact_header = !v.compact_header;
    v.header_scroll = 0;
    return {true};
  }
  if (key.code.character() == U'Y') {
    // The focused conversation of a sub-agent copies whole.
    if (const SubagentViewState* view = detail ? selected_view(s) : nullptr) {
      std::string text = jv::subagent_copy_text(*view);
      if (text.empty()) return {};
      s.staged_copy_jobs_text = std::move(text);
      return {true};
    }
    jv::stage_jobs_copy(s);
    return {s.staged_copy_jobs_text.has_value()};
  }
  return {};
}

// The wheel over a sub-agent's conversation moves it by 3 lines, up to its largest offset.
void wheel_history(AppState& s, bool up) {
  SubagentViewState* view = selected_view(s);
  if (!view) return;
  if (up) {
    if (view->scroll_offset >= view->max_scroll) {
      view->scroll_offset = view->max_scroll;
      return;
    }
    view->scroll_offset = std::min(add_u32(view->scroll_offset, kWheelLines), view->max_scroll);
  } else {
    if (view->scroll_offset <= kWheelLines) view->new_content = false;
    if (view->scroll_offset == 0) return;
    view->scroll_offset = view->scroll_offset > kWheelLines ? view->scroll_offset - kWheelLines : 0;
  }
  s.fast_redraw_pending = true;
}

// The card region under the point, from the frame's hit map.
const LayoutHitMap::Region* card_region_at(const AppState& s, std::uint16_t column, std::uint16_t row) {
  const auto& regions = s.viewport.hit_map.regions();
  for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
    if (it->rect.contains(::ow::tui::Position{column, row})) {
      return it->target.kind == HitTargetKind::Card ? &*it : nullptr;
    }
  }
  return nullptr;
}

// A click on the jump bar, or a click or double-click on one of the sub-agent's cards.
TerminalOutcome subagent_release(TerminalContext& c, const MouseActionInput& m) {
  AppState& s = c.state;
  JobsViewerMk2State& v = s.jobs_viewer;
  const HitTarget& pressed = s.pointer.press_target;
  const bool click = !s.pointer.drag_moved && m.target == pressed;
  const std::string job = *v.selected_handle;
  SubagentViewState* view = selected_view(s);
  if (click && pressed.kind == HitTargetKind::JumpToEnd) {
    if (!view) return {};
    view->scroll_offset = 0;
    view->new_content = false;
    return {true};
  }
  if (!click || pressed.kind != HitTargetKind::Card || v.pressed_card_job != job) return {};
  v.pressed_card_job.reset();
  const CardKey card = m.target.card;
  const auto& last = v.last_card_click;
  if (view && last && last->job == job && last->card == card && c.now >= last->at && c.now - last->at <= kDoubleClickWindow) {
    v.last_card_click.reset();
    copy_card_target(c, ConversationView::for_subagent(*view, s), card, view->navigation_selected);
    return {true};
  }
  if (const LayoutHitMap::Region* region = card_region_at(s, m.column, m.row);
      region && m.row - region->rect.y < static_cast<int>(region->target.second)) {
    jv::toggle_subagent_card(s, job, card);
  }
  v.last_card_click = SubagentCardClick{job, card, c.now};
  return {true};
}

}  // namespace jobs_keys
using namespace jobs_keys;

void confirm_jobs_stop(TerminalContext& c) {
  JobsViewerMk2State& v = c.state.jobs_viewer;
  if (!v.stop_target) return;
  const std::string handle = std::move(*v.stop_target);
  const std::optional<std::uint32_t> sub = v.stop_target_sub;
  v.stop_target.reset();
  v.stop_target_sub.reset();
  v.stop_focus = 1;
  jv::spawn_job_cancel(c.tasks, handle, sub);
  c.state.status_flash = Flash::lasting("Stopping job " + jv::job_label(handle, sub), FlashLevel::info, c.now);
}

TerminalOutcome handle_jobs_stop_key(TerminalContext& c, const ::ow::tui::KeyEvent& key) {
  JobsViewerMk2State& v = c.state.jobs_viewer;
  const auto cancel = [&] {
    v.stop_target.reset();
    v.stop_target_sub.reset();
    v.stop_focus = 1;
    return TerminalOutcome{true};
  };
  switch (key.code.kind()) {
    case KeyCodeKind::Up:
    case KeyCodeKind::Down:
      v.stop_focus = v.stop_focus == 0 ? 1 : 0;
      return {true};
    case KeyCodeKind::Enter:
      if (v.stop_focus != 0) return cancel();
      confirm_jobs_stop(c);
      return {true};
    case KeyCodeKind::Esc: return cancel();
    case KeyCodeKind::Char:
      if (key.code.character() == U'1') {
        confirm_jobs_stop(c);
        return {true};
      }
      if (key.code.character() == U'2') return cancel();
      return {};
    default: return {};
  }
}

TerminalOutcome handle_jobs_viewer_key(TerminalContext& c, const ::ow::tui::KeyEvent& key) {
  AppState& s = c.state;
  JobsViewerMk2State& v = s.jobs_viewer;
  if (v.stop_target) return handle_jobs_stop_key(c, key);
  // The copy key copies text selected in a sub-agent's conversation.
  if (v.selection_subagent && s.text_selection && key.code.kind() == KeyCodeKind::Char &&
      key.code.character() == U'y' && key.modifiers == KeyModifiers::kCtrl) {
    const auto view = s.subagent_views.find(*v.selection_subagent);
    if (view != s.subagent_views.end()) {
      jv::SubagentViewportScope scope(s, view->second);
      return copy_current_selection(c, true);
    }
  }
  TerminalOutcome outcome;
  if (v.search_active && key.code.kind() == KeyCodeKind::Backspace) {
    if (!v.search_text.empty()) {
      std::size_t cut = v.search_text.size() - 1;
      while (cut > 0 && (static_cast<unsigned char>(v.search_text[cut]) & 0xC0) == 0x80) --cut;
      v.search_text.resize(cut);
    }
    jv::normalize_jobs_mk2_selection(s);
    outcome = {true};
  } else if (v.search_active && key.code.kind() == KeyCodeKind::Char && (key.modifiers & kAnyModifier) == 0) {
    char32_t ch = key.code.character();
    std::string utf8;
    if (ch < 0x80) {
      utf8 += static_cast<char>(ch);
    } else if (ch < 0x800) {
      utf8 += static_cast<char>(0xC0 | (ch >> 6));
      utf8 += static_cast<char>(0x80 | (ch & 0x3F));
    } else if (ch < 0x10000) {
      utf8 += static_cast<char>(0xE0 | (ch >> 12));
      utf8 += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (ch & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | (ch >> 18));
      utf8 += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
      utf8 += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (ch & 0x3F));
    }
    v.search_text += utf8;
    jv::normalize_jobs_mk2_selection(s);
    outcome = {true};
  } else if (v.search_active && key.code.kind() == KeyCodeKind::Esc) {
    v.search_active = false;
    v.search_text.clear();
    jv::normalize_jobs_mk2_selection(s);
    outcome = {true};
  } else if (v.search_active && key.code.kind() != KeyCodeKind::Char) {
    switch (key.code.kind()) {
      case KeyCodeKind::Left:
      case KeyCodeKind::Right:
      case KeyCodeKind::Up:
      case KeyCodeKind::Down:
      case KeyCodeKind::Home:
      case KeyCodeKind::End:
      case KeyCodeKind::PageUp:
      case KeyCodeKind::PageDown:
      case KeyCodeKind::Tab: outcome = command_key(c, key); break;
      default: break;
    }
  } else {
    outcome = command_key(c, key);
  }
  if (s.staged_copy_jobs_text) {
    const TerminalOutcome copied = copy_jobs_text(c);
    outcome.redraw = outcome.redraw || copied.redraw;
  }
  return outcome;
}

TerminalOutcome handle_jobs_viewer_mouse(TerminalContext& c, const MouseActionInput& m) {
  AppState& s = c.state;
  JobsViewerMk2State& v = s.jobs_viewer;
  switch (m.kind) {
    case MouseKind::LeftPress: {
      if (m.target.kind == HitTargetKind::Card) v.pressed_card_job = v.selected_handle;
      s.pointer = PointerState{true, false, m.column, m.row, m.column, m.row, m.target};
      // A press starts a new selection: the earlier one goes.
      const bool had = s.text_selection.has_value();
      s.text_selection.reset();
      v.selection_subagent.reset();
      return {had};
    }
    case MouseKind::LeftDrag:
      s.pointer.button_held = false;
      return {};
    case MouseKind::LeftRelease: {
      const bool held = std::exchange(s.pointer.button_held, false);
      const HitTarget& pressed = s.pointer.press_target;
      if (m.target.kind == HitTargetKind::JobsRow) {
        if (!held || s.pointer.drag_moved || pressed.kind != HitTargetKind::JobsRow || pressed.first != m.target.first) {
          return {};
        }
        if (!jv::select_job_at(s, m.target.first)) return {};
        jv::request_selected_job_detail(s, c.tasks);
        return {true};
      }
      if (!held || !jv::selected_job_is_subagent(s)) return {};
      return subagent_release(c, m);
    }
    case MouseKind::WheelUp:
    case MouseKind::WheelDown: {
      const bool up = m.kind == MouseKind::WheelUp;
      if (jv::selected_job_is_subagent(s)) {
        if (m.target.kind == HitTargetKind::JobsHistory || m.target.kind == HitTargetKind::Card ||
            m.target.kind == HitTargetKind::JumpToEnd || m.target.kind == HitTargetKind::ConversationScrollbar) {
          wheel_history(s, up);
          return {};
        }
        if (m.target.kind == HitTargetKind::JobsHistoryTitle) return {};
      }
      switch (m.target.kind) {
        case HitTargetKind::JobsDetail:
        case HitTargetKind::JobsDetailScrollbar:
          v.detail_scroll = up ? sub_u16(v.detail_scroll, kWheelLines) : add_u16(v.detail_scroll, kWheelLines);
          return {true};
        case HitTargetKind::JobsHeader:
          v.header_scroll = up ? sub_u16(v.header_scroll, kWheelLines) : add_u16(v.header_scroll, kWheelLines);
          s.fast_redraw_pending = true;
          return {};
        case HitTargetKind::JobsRow:
        case HitTargetKind::JobsListScrollbar: break;
        default: return {};
      }
      if (v.window) {
        const std::uint64_t rows = v.window->rows.size();
        if (!up && v.list_scroll + v.list_viewport_rows >= rows && v.window->start + rows < v.window->total) {
          v.window_request.offset = v.window->start + rows;
          v.window_request.anchor.reset();
          v.window_stale = true;
          return {true};
        }
        if (up && v.list_scroll == 0 && v.window->start > 0) {
          const std::uint64_t limit = v.window_request.limit;
          v.window_request.offset = v.window->start < limit ? 0 : v.window->start - limit;
          v.window_request.anchor.reset();
          v.window_stale = true;
          v.scroll_to_window_end = true;
          return {true};
        }
      }
      v.list_scroll = up ? sub_u16(v.list_scroll, 1) : add_u16(v.list_scroll, 1);
      return {true};
    }
    default: return {};
  }
}

}  // namespace ow::cli::tui
